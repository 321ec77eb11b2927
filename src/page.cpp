#include "page.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include <ctemplate/template.h>
#include <ctemplate/template_dictionary.h>

namespace page {

namespace {

// Switches on the HTML auto-escaper for a template that does not ask for it.
// No line break follows it: with DO_NOT_STRIP every byte after the pragma is
// output, so a newline here would show up at the top of every page.
constexpr std::string_view kHtmlPragma = "{{%AUTOESCAPE context=\"HTML\"}}";

ctemplate::TemplateString ToTemplateString(std::string_view s) {
  return ctemplate::TemplateString(s.data(), s.size());
}

// Closes the descriptor on every path out of ReadRegularFile.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

Status ReadRegularFile(const std::string& path, std::string* content) {
  // O_NONBLOCK: a named pipe in the template's place must not hold a serving
  // thread waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return Status::Error("cannot open template " + path + ": " + std::strerror(errno));
  }
  FileCloser closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return Status::Error("cannot stat template " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return Status::Error("template " + path + " is not a regular file");
  }
  content->clear();
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return Status::OK();
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error("cannot read template " + path + ": " + std::strerror(errno));
    }
    content->append(buffer, static_cast<size_t>(n));
  }
}

// True when the template opens with a pragma of its own, after nothing but
// template comments: the only place ctemplate accepts one. Such a template
// must not get a second pragma in front of it.
bool StartsWithPragma(std::string_view content) {
  while (content.starts_with("{{!")) {
    size_t end = content.find("}}");
    if (end == std::string_view::npos) return false;
    content.remove_prefix(end + 2);
  }
  return content.starts_with("{{%");
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Checks the parsed template, as ctemplate itself describes it, for the two
// ways a template could turn escaping off: a pragma naming another context,
// and the ":none" modifier, which makes the auto-escaper leave a variable raw.
// Looking at the parse tree rather than the source text also covers templates
// that change their delimiters.
Status CheckEscaping(const ctemplate::Template& parsed, const std::string& path) {
  std::string dump;
  parsed.DumpToString(path.c_str(), &dump);
  std::istringstream lines(dump);
  std::string line;
  bool html_pragma = false;
  while (std::getline(lines, line)) {
    std::string_view node(line);
    node.remove_prefix(std::min(node.find_first_not_of(' '), node.size()));
    if (node.starts_with("Pragma Node: ")) {
      // The dump shows the pragma as -->|AUTOESCAPE context="X"|<--.
      size_t open = node.find("context=\"");
      size_t close = open == std::string_view::npos ? open : node.find('"', open + 9);
      std::string_view context = close == std::string_view::npos
                                     ? std::string_view()
                                     : node.substr(open + 9, close - open - 9);
      if (!EqualsIgnoringCase(context, "HTML")) {
        return Status::Error("template " + path + " asks for a non-HTML escaping context");
      }
      html_pragma = true;
    } else if (node.starts_with("Variable Node: ")) {
      std::string_view variable = node.substr(15);
      size_t colon = variable.find(':');
      while (colon != std::string_view::npos) {
        std::string_view rest = variable.substr(colon + 1);
        size_t next = rest.find(':');
        if (rest.substr(0, next) == "none") {
          return Status::Error("template " + path + " turns escaping off with :none");
        }
        colon = next == std::string_view::npos ? next : colon + 1 + next;
      }
    }
  }
  if (!html_pragma) {
    return Status::Error("template " + path + " is not auto-escaped");
  }
  return Status::OK();
}

}  // namespace

struct Dictionary::Impl {
  // Set only on a top-level dictionary; a section's ctemplate dictionary
  // belongs to its parent's.
  std::unique_ptr<ctemplate::TemplateDictionary> owned;
  ctemplate::TemplateDictionary* dict = nullptr;
  // The wrappers handed out by AddSection, kept so references stay valid.
  std::vector<std::unique_ptr<Dictionary>> sections;
};

Dictionary::Dictionary() : impl_(std::make_unique<Impl>()) {
  impl_->owned = std::make_unique<ctemplate::TemplateDictionary>("page");
  impl_->dict = impl_->owned.get();
}

Dictionary::Dictionary(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Dictionary::~Dictionary() = default;

void Dictionary::Set(std::string_view name, std::string_view value) {
  impl_->dict->SetValue(ToTemplateString(name), ToTemplateString(value));
}

void Dictionary::SetInt(std::string_view name, int64_t value) {
  // SetIntValue takes a long, which may be narrower than 64 bits.
  impl_->dict->SetValue(ToTemplateString(name), ToTemplateString(std::to_string(value)));
}

void Dictionary::ShowSection(std::string_view name) {
  impl_->dict->ShowSection(ToTemplateString(name));
}

Dictionary& Dictionary::AddSection(std::string_view name) {
  auto impl = std::make_unique<Impl>();
  impl->dict = impl_->dict->AddSectionDictionary(ToTemplateString(name));
  impl_->sections.push_back(std::unique_ptr<Dictionary>(new Dictionary(std::move(impl))));
  return *impl_->sections.back();
}

struct Template::Impl {
  std::unique_ptr<ctemplate::Template> parsed;
};

Template::Template(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Template::~Template() = default;

Status Template::Load(const std::string& path, std::unique_ptr<Template>* out) {
  std::string content;
  Status read = ReadRegularFile(path, &content);
  if (!read.ok()) return read;
  if (!StartsWithPragma(content)) content.insert(0, kHtmlPragma);

  // A Template made from a string stays out of ctemplate's global cache, so
  // every call parses the file as it is now and nothing is shared between
  // requests.
  std::unique_ptr<ctemplate::Template> parsed(
      ctemplate::Template::StringToTemplate(content, ctemplate::DO_NOT_STRIP));
  if (!parsed) return Status::Error("template " + path + " is not a valid template");
  Status escaping = CheckEscaping(*parsed, path);
  if (!escaping.ok()) return escaping;

  auto impl = std::make_unique<Impl>();
  impl->parsed = std::move(parsed);
  out->reset(new Template(std::move(impl)));
  return Status::OK();
}

bool Template::Render(const Dictionary& data, std::string* out) const {
  // Includes ({{>NAME}}) would go through ctemplate's global cache; they
  // expand to nothing here because a Dictionary never adds an include
  // dictionary.
  return impl_->parsed->Expand(out, data.impl_->dict);
}

}  // namespace page
