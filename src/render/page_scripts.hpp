#pragma once
// The inline scripts of a page template that a Content-Security-Policy may
// allow by their hashes: the ones whose text the template fixes byte for
// byte, so that the page made from it holds exactly that text.

#include <string>
#include <string_view>
#include <vector>

namespace render {

// The hash source ('sha256-<base64>') that allows a script whose text, as
// the browser holds it, is `text`.
std::string ScriptHash(std::string_view text);

// The hash sources ('sha256-<base64>') of the inline scripts of
// `template_text` that a browser would run, in the order they appear, each
// once. A script counts when it has no src attribute, its type is absent,
// empty, "module" or a JavaScript MIME type, and neither its start tag nor
// its text holds a template marker ("{{"): text that a template fills in is
// never trusted. Template comments ({{! ... }}) are skipped. The text is
// hashed as the browser sees it: CR LF and a lone CR as LF, NUL as U+FFFD.
std::vector<std::string> InlineScriptHashes(std::string_view template_text);

}  // namespace render
