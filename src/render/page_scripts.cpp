#include "page_scripts.hpp"

#include <algorithm>

#include "ascii.hpp"
#include "sha256.hpp"

namespace render {

using base::Base64;
using base::LowerAscii;
using base::Sha256;

namespace {

constexpr std::string_view kMarker = "{{";
constexpr std::string_view kScript = "script";
constexpr std::string_view kScriptEnd = "/script";

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerAscii(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The position of the next `<name` that is a whole tag name (followed by
// a space, '/' or '>'), from `from` on; npos when there is none.
size_t FindTag(std::string_view text, std::string_view name, size_t from) {
  for (size_t at = text.find('<', from); at != std::string_view::npos; at = text.find('<', at + 1)) {
    std::string_view rest = text.substr(at + 1);
    if (!StartsWithIgnoringCase(rest, name) || rest.size() == name.size()) continue;
    const char next = rest[name.size()];
    if (IsHtmlSpace(next) || next == '/' || next == '>') return at;
  }
  return std::string_view::npos;
}

struct StartTag {
  size_t end = std::string_view::npos;  // just past the '>'
  bool has_src = false;
  bool has_type = false;
  std::string type;  // lower case
};

// Reads the attributes of the start tag whose name ends at `from`.
StartTag ReadStartTag(std::string_view text, size_t from) {
  StartTag tag;
  size_t i = from;
  while (i < text.size()) {
    while (i < text.size() && (IsHtmlSpace(text[i]) || text[i] == '/')) ++i;
    if (i >= text.size()) break;
    if (text[i] == '>') {
      tag.end = i + 1;
      break;
    }
    size_t name_start = i;
    while (i < text.size() && !IsHtmlSpace(text[i]) && text[i] != '/' && text[i] != '>' &&
           text[i] != '=') {
      ++i;
    }
    std::string name;
    for (char c : text.substr(name_start, i - name_start)) name += LowerAscii(c);
    while (i < text.size() && IsHtmlSpace(text[i])) ++i;
    std::string_view value;
    if (i < text.size() && text[i] == '=') {
      ++i;
      while (i < text.size() && IsHtmlSpace(text[i])) ++i;
      if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
        const size_t close = text.find(text[i], i + 1);
        if (close == std::string_view::npos) break;
        value = text.substr(i + 1, close - i - 1);
        i = close + 1;
      } else {
        size_t value_start = i;
        while (i < text.size() && !IsHtmlSpace(text[i]) && text[i] != '>') ++i;
        value = text.substr(value_start, i - value_start);
      }
    }
    if (name == "src") tag.has_src = true;
    if (name == "type" && !tag.has_type) {  // the first of two counts
      tag.has_type = true;
      size_t a = 0, b = value.size();
      while (a < b && IsHtmlSpace(value[a])) ++a;
      while (b > a && IsHtmlSpace(value[b - 1])) --b;
      for (char c : value.substr(a, b - a)) tag.type += LowerAscii(c);
    }
  }
  return tag;
}

// The types under which a browser runs a script's text as JavaScript.
bool IsScriptType(const StartTag& tag) {
  static constexpr std::string_view kTypes[] = {
      "", "module", "text/javascript", "application/javascript", "application/ecmascript",
      "application/x-ecmascript", "application/x-javascript", "text/ecmascript",
      "text/javascript1.0", "text/javascript1.1", "text/javascript1.2", "text/javascript1.3",
      "text/javascript1.4", "text/javascript1.5", "text/jscript", "text/livescript",
      "text/x-ecmascript", "text/x-javascript"};
  return std::find(std::begin(kTypes), std::end(kTypes), tag.type) != std::end(kTypes);
}

// The script's text as the browser's parser hands it over.
std::string AsParsed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += text[i];
    }
  }
  return out;
}

// `text` with what its template comments say blanked out, so that a script
// written inside one counts for nothing; each still opens with its marker.
std::string WithoutComments(std::string_view text) {
  std::string out(text);
  for (size_t at = out.find("{{!"); at != std::string::npos; at = out.find("{{!", at)) {
    size_t end = out.find("}}", at + 3);
    end = end == std::string::npos ? out.size() : end + 2;
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(at + 3),
              out.begin() + static_cast<std::ptrdiff_t>(end), ' ');
    at = end;
  }
  return out;
}

}  // namespace

std::string ScriptHash(std::string_view text) {
  const std::array<unsigned char, 32> digest = Sha256(text);
  return "'sha256-" + Base64({reinterpret_cast<const char*>(digest.data()), digest.size()}) + "'";
}

std::vector<std::string> InlineScriptHashes(std::string_view template_text) {
  const std::string source = WithoutComments(template_text);
  const std::string_view text = source;
  std::vector<std::string> hashes;
  size_t at = FindTag(text, kScript, 0);
  while (at != std::string_view::npos) {
    const StartTag tag = ReadStartTag(text, at + 1 + kScript.size());
    if (tag.end == std::string_view::npos) break;
    // A script that the end of the page cuts off never runs.
    const size_t close = FindTag(text, kScriptEnd, tag.end);
    if (close == std::string_view::npos) break;
    const std::string_view start_tag = text.substr(at, tag.end - at);
    const std::string_view content = text.substr(tag.end, close - tag.end);
    if (!tag.has_src && IsScriptType(tag) && start_tag.find(kMarker) == std::string_view::npos &&
        content.find(kMarker) == std::string_view::npos) {
      std::string hash = ScriptHash(AsParsed(content));
      if (std::find(hashes.begin(), hashes.end(), hash) == hashes.end()) hashes.push_back(hash);
    }
    at = FindTag(text, kScript, close + 1);
  }
  return hashes;
}

}  // namespace render
