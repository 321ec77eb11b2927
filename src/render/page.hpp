#pragma once
// HTML pages from operator-supplied templates (ctemplate syntax), loaded
// afresh on every call and always auto-escaped for their HTML context.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "status.hpp"

namespace render {

using base::Status;

// The data a template is expanded with: variables and repeatable sections.
// Lookups behave as with ctemplate's TemplateDictionary: a name not set on a
// section's dictionary is looked up in the dictionary the section was added
// to, and so on up to the top.
class Dictionary {
 public:
  Dictionary();
  ~Dictionary();
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;

  // Sets variable `name` to a text, or to an integer written in decimal.
  // Both are copied.
  void Set(std::string_view name, std::string_view value);
  void SetInt(std::string_view name, int64_t value);
  // Sets variable `name` to `value` without copying either of them: the
  // bytes they point to must stay valid and unchanged until the top-level
  // dictionary is destroyed. Saves a copy per value on large pages whose data
  // outlives the rendering anyway.
  void SetWithoutCopy(std::string_view name, std::string_view value);
  // Shows section `name` once, with this dictionary's values; no effect when
  // the section already has a showing here.
  void ShowSection(std::string_view name);
  // Adds one more showing of section `name` and returns its own values. The
  // returned dictionary lives as long as this one.
  Dictionary& AddSection(std::string_view name);

 private:
  friend class Template;
  struct Node;
  struct Tree;
  explicit Dictionary(Node* node);
  Node* node_;
  // Set only on a top-level dictionary: owns every node below it and every
  // copied text.
  std::unique_ptr<Tree> tree_;
};

// Reads the template file at `path` whole, as Template::Load does. Fails
// when it is missing (NotFound), unreadable or not a regular file (IOError).
Status ReadTemplateFile(const std::string& path, std::string* content);

class Template {
 public:
  ~Template();

  // Reads and parses the template file at `path`. HTML auto-escaping is
  // switched on whether or not the file asks for it. Fails as
  // ReadTemplateFile, and with Corruption when the file is not a valid
  // template or would turn escaping off (a non-HTML AUTOESCAPE pragma, or
  // the :none modifier).
  static Status Load(const std::string& path, std::unique_ptr<Template>* out);
  // Load for a template file already read with ReadTemplateFile; `path`
  // only names it in errors.
  static Status Parse(std::string_view content, const std::string& path,
                      std::unique_ptr<Template>* out);

  // Expands the template into `out`. On failure `out` holds whatever was
  // expanded before the failure.
  bool Render(const Dictionary& data, std::string* out) const;
  // Expands the template and hands the text to `sink` in pieces of a few KiB
  // as it goes, so a large page is never held whole; never with an empty
  // piece. On failure `sink` has had whatever was expanded before it.
  bool Render(const Dictionary& data, const std::function<void(std::string_view)>& sink) const;

 private:
  struct Impl;
  explicit Template(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace render
