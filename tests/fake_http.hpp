#pragma once
// A request and a response writer without a socket, for driving handlers and
// the router directly. The writer fixes the status the way the server does
// and can be told to fail every write.

#include <map>
#include <string>
#include <string_view>

#include "http_exchange.hpp"

struct FakeRequest : http::Request {
  std::string method_ = "GET", path_ = "/", query_, body_;
  std::map<std::string, std::string> headers_;  // exact names
  bool over_limit_ = false;

  std::string_view method() const override { return method_; }
  std::string_view path() const override { return path_; }
  std::string_view raw_query() const override { return query_; }
  std::string_view header(std::string_view name) const override {
    auto it = headers_.find(std::string(name));
    return it == headers_.end() ? std::string_view() : std::string_view(it->second);
  }
  std::string_view body() const override { return body_; }
  bool body_over_limit() const override { return over_limit_; }
};

struct FakeWriter : http::ResponseWriter {
  int status = 0;
  bool late_status = false;  // a status was set after the first one
  bool fail_writes = false;
  std::map<std::string, std::string> headers;
  std::string body;

  void SetHeader(std::string_view name, std::string_view value) override {
    if (status == 0) headers[std::string(name)] = std::string(value);
  }
  void WriteHeader(int code) override {
    if (status == 0) {
      status = code;
    } else {
      late_status = true;
    }
  }
  bool Write(std::string_view data) override {
    if (status == 0) status = 200;
    if (fail_writes) return false;
    body.append(data);
    return true;
  }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};
