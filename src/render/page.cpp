#include "page.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <new>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include <ctemplate/template.h>
#include <ctemplate/template_dictionary.h>

#include "whole_file.hpp"

namespace render {

using base::ReadWholeRegularFile;
using base::Status;

namespace {

// Switches on the HTML auto-escaper for a template that does not ask for it.
// No line break follows it: with DO_NOT_STRIP every byte after the pragma is
// output, so a newline here would show up at the top of every page.
constexpr std::string_view kHtmlPragma = "{{%AUTOESCAPE context=\"HTML\"}}";

Status ReadRegularFile(const std::string& path, std::string* content) {
  // A template has no size limit of its own: it is the operator's file.
  Status read = ReadWholeRegularFile(path, SIZE_MAX, *content);
  if (!read.ok()) return Status::Wrap("cannot read the template: ", read);
  return Status::OK();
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
  bool html_pragma = false;
  for (size_t start = 0; start < dump.size();) {
    size_t end = dump.find('\n', start);
    if (end == std::string::npos) end = dump.size();
    std::string_view node(dump.data() + start, end - start);
    start = end + 1;
    node.remove_prefix(std::min(node.find_first_not_of(' '), node.size()));
    if (node.starts_with("Pragma Node: ")) {
      // The dump shows the pragma as -->|AUTOESCAPE context="X"|<--.
      size_t open = node.find("context=\"");
      size_t close = open == std::string_view::npos ? open : node.find('"', open + 9);
      std::string_view context = close == std::string_view::npos
                                     ? std::string_view()
                                     : node.substr(open + 9, close - open - 9);
      if (!EqualsIgnoringCase(context, "HTML")) {
        return Status::Corruption("template " + path + " asks for a non-HTML escaping context");
      }
      html_pragma = true;
    } else if (node.starts_with("Variable Node: ")) {
      std::string_view variable = node.substr(15);
      size_t colon = variable.find(':');
      while (colon != std::string_view::npos) {
        std::string_view rest = variable.substr(colon + 1);
        size_t next = rest.find(':');
        if (rest.substr(0, next) == "none") {
          return Status::Corruption("template " + path + " turns escaping off with :none");
        }
        colon = next == std::string_view::npos ? next : colon + 1 + next;
      }
    }
  }
  if (!html_pragma) {
    return Status::Corruption("template " + path + " is not auto-escaped");
  }
  return Status::OK();
}

// What a lookup that misses every dictionary finds: ctemplate's two built-in
// global values, as with a TemplateDictionary. Nothing here adds global
// values of its own (TemplateDictionary::SetGlobalValue), so these are all.
constexpr std::string_view kBuiltInSpace = "BI_SPACE";
constexpr std::string_view kBuiltInNewline = "BI_NEWLINE";

ctemplate::TemplateString GlobalValue(std::string_view name) {
  if (name == kBuiltInSpace) return ctemplate::TemplateString(" ", 1);
  if (name == kBuiltInNewline) return ctemplate::TemplateString("\n", 1);
  return ctemplate::TemplateString("", 0);
}

ctemplate::TemplateString ValueString(std::string_view s) {
  // ctemplate takes a null pointer for an invalid string, not an empty one.
  return ctemplate::TemplateString(s.data() ? s.data() : "", s.size());
}

}  // namespace

// One dictionary, as ctemplate's expander sees it. ctemplate's own
// TemplateDictionary hashes every name it is given, keeps a global map from
// hash to name, builds a name string for every section dictionary and copies
// every value; a page of a thousand rows spent more time on that than on
// expanding the template. Here a dictionary is a short list of names and
// values, compared by their bytes, and the whole tree lives in one arena.
struct Dictionary::Node final : public ctemplate::TemplateDictionaryInterface {
  struct Variable {
    std::string_view name;
    std::string_view value;
  };
  struct Section {
    std::string_view name;
    std::pmr::vector<Node*> showings;
  };

  Node(Tree* owner, const Node* up);

  const Section* FindSection(std::string_view name) const {
    for (const Node* d = this; d != nullptr; d = d->parent) {
      for (const Section& s : d->sections) {
        if (s.name == name) return &s;
      }
    }
    return nullptr;
  }

  Section* LocalSection(std::string_view name) {
    for (Section& s : sections) {
      if (s.name == name) return &s;
    }
    return nullptr;
  }

  void Put(std::string_view name, std::string_view value, bool copy);
  Section& NewSection(std::string_view name);

  // ---- what the expander asks

  ctemplate::TemplateString GetValue(const ctemplate::TemplateString& name) const override {
    const std::string_view key(name.data(), name.size());
    for (const Node* d = this; d != nullptr; d = d->parent) {
      for (const Variable& v : d->variables) {
        if (v.name == key) return ValueString(v.value);
      }
    }
    return GlobalValue(key);
  }

  bool IsHiddenSection(const ctemplate::TemplateString& name) const override {
    return FindSection(std::string_view(name.data(), name.size())) == nullptr;
  }

  bool IsUnhiddenSection(const ctemplate::TemplateString& name) const override {
    return !IsHiddenSection(name);
  }

  // A Dictionary never adds an include dictionary, so includes ({{>NAME}})
  // stay hidden, as they do with a TemplateDictionary that has none.
  bool IsHiddenTemplate(const ctemplate::TemplateString&) const override { return true; }

  const char* GetIncludeTemplateName(const ctemplate::TemplateString&, int) const override {
    return nullptr;
  }

  class Showings final : public Iterator {
   public:
    explicit Showings(const std::pmr::vector<Node*>* list) : list_(list) {}
    bool HasNext() const override { return list_ != nullptr && next_ < list_->size(); }
    const TemplateDictionaryInterface& Next() override { return *(*list_)[next_++]; }

   private:
    const std::pmr::vector<Node*>* list_;
    size_t next_ = 0;
  };

  Iterator* CreateTemplateIterator(const ctemplate::TemplateString&) const override {
    return new Showings(nullptr);
  }

  Iterator* CreateSectionIterator(const ctemplate::TemplateString& name) const override {
    const Section* s = FindSection(std::string_view(name.data(), name.size()));
    return new Showings(s != nullptr ? &s->showings : nullptr);
  }

  void DumpToString(std::string* out, int level) const override {
    const std::string indent(static_cast<size_t>(level) * ctemplate::kIndent, ' ');
    for (const Variable& v : variables) {
      out->append(indent).append(v.name).append(": >").append(v.value).append("<\n");
    }
    for (const Section& s : sections) {
      out->append(indent).append("section ").append(s.name).append(":\n");
      for (const Node* child : s.showings) child->DumpToString(out, level + 1);
    }
  }

  Dictionary handle{this};  // what AddSection hands out
  Tree* const tree;
  const Node* const parent;
  Node* created_before = nullptr;  // the tree's list of nodes to destroy
  // Rows of a table rarely carry more values than this; more spill to the heap.
  boost::container::small_vector<Variable, 6> variables;
  std::pmr::vector<Section> sections;
};

struct Dictionary::Tree {
  Tree() : memory(16384) {}
  ~Tree() {
    while (last_created != nullptr) {
      Node* node = last_created;
      last_created = node->created_before;
      node->~Node();
    }
  }

  Node* NewNode(const Node* parent) {
    void* place = memory.allocate(sizeof(Node), alignof(Node));
    Node* node = new (place) Node(this, parent);
    node->created_before = last_created;
    last_created = node;
    return node;
  }

  std::string_view Copy(std::string_view text) {
    if (text.empty()) return {};
    char* copy = static_cast<char*>(memory.allocate(text.size(), 1));
    std::memcpy(copy, text.data(), text.size());
    return {copy, text.size()};
  }

  // Nodes and copied texts; freed all at once with the tree.
  std::pmr::monotonic_buffer_resource memory;
  Node* last_created = nullptr;
};

Dictionary::Node::Node(Tree* owner, const Node* up)
    : tree(owner), parent(up), sections(&owner->memory) {}

void Dictionary::Node::Put(std::string_view name, std::string_view value, bool copy) {
  for (Variable& v : variables) {
    if (v.name == name) {
      v.value = copy ? tree->Copy(value) : value;
      return;
    }
  }
  if (copy) {
    name = tree->Copy(name);
    value = tree->Copy(value);
  }
  variables.push_back({name, value});
}

Dictionary::Node::Section& Dictionary::Node::NewSection(std::string_view name) {
  sections.push_back({tree->Copy(name), std::pmr::vector<Node*>(&tree->memory)});
  return sections.back();
}

Dictionary::Dictionary() : tree_(std::make_unique<Tree>()) { node_ = tree_->NewNode(nullptr); }

Dictionary::Dictionary(Node* node) : node_(node) {}

Dictionary::~Dictionary() = default;

void Dictionary::Set(std::string_view name, std::string_view value) {
  node_->Put(name, value, /*copy=*/true);
}

void Dictionary::SetWithoutCopy(std::string_view name, std::string_view value) {
  node_->Put(name, value, /*copy=*/false);
}

void Dictionary::SetInt(std::string_view name, int64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  node_->Put(name, std::string_view(digits, static_cast<size_t>(end - digits)), /*copy=*/true);
}

void Dictionary::ShowSection(std::string_view name) {
  if (node_->LocalSection(name) != nullptr) return;
  node_->NewSection(name).showings.push_back(node_->tree->NewNode(node_));
}

Dictionary& Dictionary::AddSection(std::string_view name) {
  Node::Section* section = node_->LocalSection(name);
  if (section == nullptr) section = &node_->NewSection(name);
  Node* child = node_->tree->NewNode(node_);
  section->showings.push_back(child);
  return child->handle;
}

struct Template::Impl {
  std::unique_ptr<ctemplate::Template> parsed;
};

Template::Template(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Template::~Template() = default;

Status ReadTemplateFile(const std::string& path, std::string* content) {
  return ReadRegularFile(path, content);
}

Status Template::Load(const std::string& path, std::unique_ptr<Template>* out) {
  std::string content;
  Status read = ReadRegularFile(path, &content);
  if (!read.ok()) return read;
  return Parse(content, path, out);
}

Status Template::Parse(std::string_view content, const std::string& path,
                       std::unique_ptr<Template>* out) {
  std::string text;
  if (!StartsWithPragma(content)) {
    text.reserve(kHtmlPragma.size() + content.size());
    text.append(kHtmlPragma);
  }
  text.append(content);

  // A Template made from a string stays out of ctemplate's global cache, so
  // every call parses the file as it is now and nothing is shared between
  // requests.
  std::unique_ptr<ctemplate::Template> parsed(
      ctemplate::Template::StringToTemplate(text, ctemplate::DO_NOT_STRIP));
  if (!parsed) return Status::Corruption("template " + path + " is not a valid template");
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
  return impl_->parsed->Expand(out, data.node_);
}

namespace {

// Collects the expanded text in a small buffer and passes it on whenever the
// buffer is full. The expander emits a few bytes at a time, tens of thousands
// of times on a large page.
class PieceEmitter final : public ctemplate::ExpandEmitter {
 public:
  explicit PieceEmitter(const std::function<void(std::string_view)>& sink) : sink_(sink) {}

  void Emit(char c) override {
    if (used_ == sizeof buffer_) Flush();
    buffer_[used_++] = c;
  }
  void Emit(const std::string& s) override { Emit(s.data(), s.size()); }
  void Emit(const char* s) override { Emit(s, std::strlen(s)); }
  void Emit(const char* s, size_t n) override {
    if (n > sizeof buffer_ - used_) {
      Flush();
      if (n >= sizeof buffer_) {
        sink_(std::string_view(s, n));
        return;
      }
    }
    std::memcpy(buffer_ + used_, s, n);
    used_ += n;
  }

  void Flush() {
    if (used_ == 0) return;
    sink_(std::string_view(buffer_, used_));
    used_ = 0;
  }

 private:
  const std::function<void(std::string_view)>& sink_;
  size_t used_ = 0;
  char buffer_[16384];
};

}  // namespace

bool Template::Render(const Dictionary& data,
                      const std::function<void(std::string_view)>& sink) const {
  PieceEmitter emitter(sink);
  const bool expanded = impl_->parsed->Expand(&emitter, data.node_);
  emitter.Flush();
  return expanded;
}

}  // namespace render
