#pragma once
// HTML pages from operator-supplied templates (ctemplate syntax), loaded
// afresh on every call and always auto-escaped for their HTML context.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "status.hpp"

namespace page {

// The data a template is expanded with: variables and repeatable sections.
class Dictionary {
 public:
  Dictionary();
  ~Dictionary();
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;

  // Sets variable `name` to a text, or to an integer written in decimal.
  void Set(std::string_view name, std::string_view value);
  void SetInt(std::string_view name, int64_t value);
  // Shows section `name` once, with this dictionary's values.
  void ShowSection(std::string_view name);
  // Adds one more showing of section `name` and returns its own values. The
  // returned dictionary lives as long as this one.
  Dictionary& AddSection(std::string_view name);

 private:
  friend class Template;
  struct Impl;
  explicit Dictionary(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Template {
 public:
  ~Template();

  // Reads and parses the template file at `path`. HTML auto-escaping is
  // switched on whether or not the file asks for it. Fails when the file is
  // missing, unreadable or not a valid template, and when the template would
  // turn escaping off (a non-HTML AUTOESCAPE pragma, or the :none modifier).
  static Status Load(const std::string& path, std::unique_ptr<Template>* out);

  // Expands the template into `out`. On failure `out` holds whatever was
  // expanded before the failure.
  bool Render(const Dictionary& data, std::string* out) const;

 private:
  struct Impl;
  explicit Template(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace page
