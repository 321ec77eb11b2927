// studylog-edit: corrects a diary by hand without losing an entry the service
// adds meanwhile, and without ever giving the service a file it cannot read.
// It edits a copy, checks the copy as the service would, and replaces the
// data file only if no entry was added since the copy was made, under the
// lock the service takes around its own rewrites. See Usage() for the rest.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diary_check.hpp"
#include "durable_file.hpp"
#include "study_log.hpp"
#include "whole_file.hpp"

using base::ReadWholeRegularFile;
using base::Status;
using diary::CheckDiary;
using diary::DecodeLogs;
using diary::DescribeProblem;
using diary::DiaryProblem;
using diary::EncodeLogsIndented;
using diary::kMaxDataFileBytes;
using diary::LogList;
using diary::StudyLog;
using store::DataFileLock;
using store::ReplaceFileDurably;
using store::ReplaceMode;

extern char** environ;

namespace {

constexpr std::string_view kDataFileName = "studylog.json";

enum ExitStatus { kDone = 0, kNotSaved = 1, kBadCommandLine = 2 };

void Usage(std::ostream& out) {
  out << R"(Usage: studylog-edit [--check] [PATH]

Corrects entries of a studylog diary safely, also while the service runs.
PATH is the diary's studylog.json or the folder that holds it (by default
studylog.json in the current folder).

It opens a copy of the diary in $VISUAL, else $EDITOR, else editor or vi.
When the editor exits, the copy is read the way the service reads its data
file, and every entry must pass the checks of a new entry; each problem is
shown with its line. The diary is then replaced in the form the service
writes, keeping its owner and mode, but only if no entry was added to it
since the copy was made. When the diary changed meanwhile, the entries that
changed are listed. In a terminal you may edit again after a problem, or
redo the edit: when entries were only added, the new diary opens with your
edit applied again; otherwise the new diary opens, with your last edit kept
beside it. Without a terminal nothing changes and the exit status is 1.

  --check   only check the diary and print its problems
  --help    show this

Exit status: 0 when the diary was saved, had nothing to save or (--check)
has no problem; 1 when nothing was saved or (--check) it has problems;
2 for a bad command line.
)";
}

// What the command line asks for.
struct Options {
  bool check = false;
  bool help = false;
  std::string path;
};

// False, with a message on stderr, for a command line that asks nothing
// sensible.
bool ParseArgs(const std::vector<std::string_view>& args, Options* options) {
  bool flags_done = false;
  for (std::string_view arg : args) {
    if (!flags_done && arg == "--") {
      flags_done = true;
    } else if (!flags_done && (arg == "--check" || arg == "-check")) {
      options->check = true;
    } else if (!flags_done && (arg == "--help" || arg == "-help" || arg == "-h")) {
      options->help = true;
    } else if (!flags_done && arg.size() > 1 && arg[0] == '-') {
      std::cerr << "studylog-edit: unknown option " << arg << " (see --help)\n";
      return false;
    } else if (options->path.empty() && !arg.empty()) {
      options->path = arg;
    } else {
      std::cerr << "studylog-edit: one diary at a time (see --help)\n";
      return false;
    }
  }
  return true;
}

// The data file that `given` names: itself, studylog.json inside it when it
// is a folder, or studylog.json in the current folder when it is empty.
std::string DataFilePath(const std::string& given) {
  if (given.empty()) return std::string(kDataFileName);
  struct stat st;
  if (stat(given.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return given + (given.ends_with('/') ? "" : "/") + std::string(kDataFileName);
  }
  return given;
}

// Reads the whole file at `path`, a regular file no larger than the service
// reads: a named pipe in the diary's place fails instead of waiting for a
// writer.
Status ReadFile(const std::string& path, std::string* out) {
  Status s = ReadWholeRegularFile(path, kMaxDataFileBytes, *out);
  return s.ok() ? s : Status::Wrap("cannot ", s);
}

// "1 entry", "2 entries"; a diary holding null has none.
std::string Entries(const LogList& logs) {
  const size_t n = logs ? logs->size() : 0;
  return std::to_string(n) + (n == 1 ? " entry" : " entries");
}

// Prints `problems` of the diary at `path`, one per line.
void PrintProblems(const std::string& path, const std::vector<DiaryProblem>& problems, std::ostream& out) {
  for (const DiaryProblem& problem : problems) out << path << ": " << DescribeProblem(problem) << "\n";
}

int Check(const std::string& path) {
  std::string text;
  if (Status s = ReadFile(path, &text); !s.ok()) {
    std::cerr << "studylog-edit: " << s.message() << "\n";
    return kNotSaved;
  }
  LogList logs;
  const std::vector<DiaryProblem> problems = CheckDiary(text, &logs);
  PrintProblems(path, problems, std::cout);
  if (!problems.empty()) return kNotSaved;
  std::cout << path << ": " << Entries(logs) << ", no problems\n";
  return kDone;
}

// ---- The editor ----

// The copy of the diary must not outlive the program: ended by a closed
// terminal (SIGHUP), a kill (SIGTERM), or an interrupt at its own prompt
// (SIGINT; while the editor runs, interrupts are the editor's), it removes
// the folder that holds the copy, then ends as the signal says. What the
// handler touches is set up beforehand, and it makes only calls that are
// safe in a signal handler.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGTERM};
char scratch_to_remove[PATH_MAX];        // the copy's folder, or empty
volatile sig_atomic_t running_editor = 0;  // its process, or 0

// Removes the folder at `path` with every file in it: the copy, the last
// edit kept beside it, and what an editor leaves there (a swap file, a
// backup). Safe in a signal handler.
void RemoveFolder(const char* path) {
  const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir >= 0) {
    // Entries are removed as they are listed, which may hide others from the
    // same listing: listed again until a pass removes nothing.
    for (bool removed = true; removed;) {
      removed = false;
      lseek(dir, 0, SEEK_SET);
      alignas(struct dirent64) char buffer[4096];
      ssize_t n;
      while ((n = getdents64(dir, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
          const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
          at += entry->d_reclen;
          const char* name = entry->d_name;
          if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
          if (unlinkat(dir, name, 0) == 0 || unlinkat(dir, name, AT_REMOVEDIR) == 0) removed = true;
        }
      }
    }
    close(dir);
  }
  rmdir(path);
}

void EndOnSignal(int signal_number) {
  const pid_t editor = running_editor;
  if (editor > 0) {
    // The editor goes first, so that nothing writes into the folder as it
    // goes; one that does not end on the signal is ended after two seconds.
    kill(editor, signal_number);
    const struct timespec pause = {0, 10 * 1000 * 1000};
    int waits = 200;
    while (waitpid(editor, nullptr, WNOHANG) == 0 && --waits > 0) nanosleep(&pause, nullptr);
    if (waits == 0) {
      kill(editor, SIGKILL);
      waitpid(editor, nullptr, 0);
    }
  }
  if (scratch_to_remove[0] != '\0') RemoveFolder(scratch_to_remove);
  constexpr char kNote[] = "\nstudylog-edit: stopped; its copy of the diary is removed.\n";
  const ssize_t written = write(STDERR_FILENO, kNote, sizeof kNote - 1);
  (void)written;  // nothing to do about a closed terminal
  signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
}

// Holds the ending signals back for the object's lifetime: one that arrives
// meanwhile is handled after.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : kEndingSignals) sigaddset(&held, signal_number);
    sigprocmask(SIG_BLOCK, &held, &before_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_;
};

// A private folder for the copy, removed with what is in it, also when a
// signal ends the program.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    pattern += "/studylog-edit.XXXXXX";
    if (pattern.size() >= sizeof scratch_to_remove || mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    SignalsHeld held;
    std::memcpy(scratch_to_remove, path_.c_str(), path_.size() + 1);
    struct sigaction end {};
    end.sa_handler = EndOnSignal;
    sigemptyset(&end.sa_mask);
    for (int signal_number : kEndingSignals) sigaddset(&end.sa_mask, signal_number);
    for (int signal_number : kEndingSignals) sigaction(signal_number, &end, nullptr);
  }
  ~ScratchFolder() {
    if (path_.empty()) return;
    SignalsHeld held;
    RemoveFolder(path_.c_str());
    scratch_to_remove[0] = '\0';
    for (int signal_number : kEndingSignals) signal(signal_number, SIG_DFL);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }

  // The path of `name` in the folder.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The editor's words: $VISUAL, else $EDITOR, split on white space (so that
// "code --wait" works) and never handed to a shell; the file name is added
// as one more word. Without either, the fallbacks in turn.
std::vector<std::vector<std::string>> EditorCommands() {
  for (const char* name : {"VISUAL", "EDITOR"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::vector<std::string> words;
    std::string word;
    for (const char* c = value;; ++c) {
      if (*c == '\0' || *c == ' ' || *c == '\t' || *c == '\n') {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
        if (*c == '\0') break;
      } else {
        word.push_back(*c);
      }
    }
    if (!words.empty()) return {words};
  }
  return {{"editor"}, {"vi"}};
}

// Runs the editor on `file` and waits for it. Interrupts typed at the
// terminal go to the editor alone, as with any program in the foreground.
Status RunEditor(const std::string& file) {
  const std::vector<std::vector<std::string>> commands = EditorCommands();
  for (size_t i = 0; i < commands.size(); ++i) {
    std::vector<std::string> words = commands[i];
    words.push_back(file);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    struct sigaction ignore {}, old_int{}, old_quit{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    pid_t pid = -1;
    int err = 0;
    {
      // A signal that ends this program ends the editor first (see
      // EndOnSignal), also one that comes as it starts.
      SignalsHeld held;
      err = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
      if (err == 0) running_editor = pid;
    }
    posix_spawnattr_destroy(&attr);
    int status = 0;
    if (err == 0) {
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      running_editor = 0;
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);

    if (err == ENOENT && i + 1 < commands.size()) continue;  // the next fallback
    if (err != 0) {
      return Status::IOError("cannot run the editor " + words[0] + ": " + std::strerror(err) +
                           " (set VISUAL or EDITOR)");
    }
    if (WIFSIGNALED(status)) {
      return Status::IOError("the editor " + words[0] + " was killed by signal " + std::to_string(WTERMSIG(status)));
    }
    if (WEXITSTATUS(status) != 0) {
      return Status::IOError("the editor " + words[0] + " exited with status " + std::to_string(WEXITSTATUS(status)));
    }
    return Status::OK();
  }
  return Status::NotFound("no editor to run (set VISUAL or EDITOR)");
}

// In a terminal, asks `question` and returns true for `first_choice`
// (also an empty answer), false for "q" or the end of input.
bool Ask(const std::string& question, char first_choice) {
  for (;;) {
    std::cerr << question << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) {
      std::cerr << "\n";
      return false;
    }
    if (answer.empty() || answer == std::string_view(&first_choice, 1)) return true;
    if (answer == "q") return false;
  }
}

// After an edit the service would not take: true when the person, in a
// terminal, chooses to edit the copy again; otherwise it says that the diary
// is unchanged.
bool OfferToEditAgain(bool terminal, const std::string& path) {
  if (terminal && Ask("(e)dit again or (q)uit without saving? [e] ", 'e')) return true;
  std::cerr << path << " is unchanged.\n";
  return false;
}

// ---- A diary changed meanwhile ----

// The entries of a diary as the service reads it (a diary holding null has
// none), or nothing when it cannot be read.
std::optional<std::vector<StudyLog>> DecodedEntries(std::string_view text) {
  LogList logs;
  if (!DecodeLogs(text, &logs).ok()) return std::nullopt;
  return logs ? std::move(*logs) : std::vector<StudyLog>{};
}

// How the diary differs from the one the copy was made of.
struct Meanwhile {
  // Every entry of the copy's diary is still there, unchanged and in its
  // place, and `added` are the entries after them: the service's own kind
  // of change, on which the person's edit can be applied again.
  bool only_added = false;
  std::vector<StudyLog> added;
  // One line per entry added, changed or gone; or why none can be named.
  std::vector<std::string> changes;
};

// A text from the diary fit to print on a terminal: control characters
// (which could move the cursor or retitle the window) become '?', and a long
// text is cut at a character's boundary.
std::string Printable(std::string_view text) {
  constexpr size_t kMaxBytes = 40;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool c1_control = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                            static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (out.size() >= kMaxBytes && (c & 0xC0) != 0x80) {
      out += "...";
      break;
    }
    if (c1_control) {
      out += '?';
      ++i;
    } else {
      out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    }
  }
  return out;
}

// "entry 3 (2026-12-16, piano)": the number is the entry's place in the file.
std::string EntryName(size_t index, const StudyLog& log) {
  return "entry " + std::to_string(index + 1) + " (" + Printable(log.Date) + ", " + Printable(log.Subject) + ")";
}

// Compares the entries of the copy's diary, `before` (nothing when it could
// not be read), with the diary's text `now`, place by place.
Meanwhile CompareDiaries(const std::optional<std::vector<StudyLog>>& before, std::string_view now_text) {
  Meanwhile meanwhile;
  const std::optional<std::vector<StudyLog>> now = DecodedEntries(now_text);
  if (!before || !now) {
    meanwhile.changes.push_back(now ? "its entries cannot be compared with the diary you began from"
                                    : "it is no longer a diary the service can read");
    return meanwhile;
  }
  const size_t common = std::min(before->size(), now->size());
  bool changed = before->size() > now->size();
  for (size_t i = 0; i < common; ++i) {
    if ((*before)[i] == (*now)[i]) continue;
    meanwhile.changes.push_back(EntryName(i, (*now)[i]) + " was changed");
    changed = true;
  }
  for (size_t i = common; i < before->size(); ++i) {
    meanwhile.changes.push_back(EntryName(i, (*before)[i]) + " is gone");
  }
  for (size_t i = common; i < now->size(); ++i) meanwhile.changes.push_back(EntryName(i, (*now)[i]) + " was added");
  meanwhile.only_added = !changed;
  if (!changed) meanwhile.added.assign(now->begin() + common, now->end());
  if (meanwhile.changes.empty()) meanwhile.changes.push_back("its entries are the same; only its layout changed");
  return meanwhile;
}

// Prints the changes, indented, the first ten and how many more.
void PrintChanges(const Meanwhile& meanwhile, std::ostream& out) {
  constexpr size_t kShown = 10;
  for (size_t i = 0; i < meanwhile.changes.size() && i < kShown; ++i) out << "  " << meanwhile.changes[i] << "\n";
  if (meanwhile.changes.size() > kShown) out << "  and " << meanwhile.changes.size() - kShown << " more\n";
}

// ---- Saving ----

// The service opens the lock file beside the diary too, as the diary's
// owner: one this program has just made (as root, say, with a umask that
// leaves others nothing) is given to that owner. Only a plain file of our
// own is touched, never what a link points to.
void ShareLockFile(const std::string& path) {
  const std::string lock_path = path + ".lock";
  struct stat data, lock;
  if (stat(path.c_str(), &data) != 0 || lstat(lock_path.c_str(), &lock) != 0) return;
  if (!S_ISREG(lock.st_mode) || lock.st_nlink != 1 || lock.st_uid != geteuid()) return;
  if (lock.st_uid == data.st_uid && lock.st_gid == data.st_gid) return;
  // Not fatal: without it the service answers a failed append, not a lost one.
  if (lchown(lock_path.c_str(), data.st_uid, data.st_gid) != 0) {
    std::cerr << "studylog-edit: cannot give " << lock_path << " to the diary's owner: " << std::strerror(errno)
              << "\n";
  }
}

enum class SaveOutcome { kSaved, kDiaryChanged, kFailed };

// Replaces the data file with `encoded` the way the service does, if its
// bytes are still `original`: the comparison and the rename happen under the
// lock the service holds from reading the file to renaming its rewrite, so
// no entry it adds can slip in between.
SaveOutcome SaveIfUnchanged(const std::string& path, const std::string& original, const std::string& encoded,
                            Status* error) {
  DataFileLock lock(path);
  std::string current;
  *error = lock.status();
  if (!error->ok()) return SaveOutcome::kFailed;
  ShareLockFile(path);
  *error = ReadFile(path, &current);
  if (!error->ok()) return SaveOutcome::kFailed;
  if (current != original) return SaveOutcome::kDiaryChanged;
  bool owner_kept = true;
  *error = ReplaceFileDurably(path, encoded, ReplaceMode::kKeepOwnerAndMode, &owner_kept);
  if (!error->ok()) return SaveOutcome::kFailed;
  if (!owner_kept) {
    std::cerr << "studylog-edit: " << path << " belonged to a user or group that you may not give it, so it is "
              << "now yours, with its mode kept.\n";
  }
  return SaveOutcome::kSaved;
}

int NotSaved(const std::string& path, const Status& s) {
  std::cerr << "studylog-edit: " << s.message() << "\n" << path << " is unchanged.\n";
  return kNotSaved;
}

int LeftAsItIs(const std::string& path) {
  std::cerr << path << " is left as it is now; your edit is lost.\n";
  return kNotSaved;
}

int Edit(const std::string& path) {
  const bool terminal = isatty(STDIN_FILENO) == 1;
  std::string base;  // the diary's bytes when the copy was made
  if (Status s = ReadFile(path, &base); !s.ok()) return NotSaved(path, s);
  ScratchFolder scratch;
  if (scratch.path().empty()) {
    return NotSaved(path, Status::IOError(std::string("cannot make a folder for the copy: ") + std::strerror(errno)));
  }
  const std::string copy = scratch.File(kDataFileName);
  const std::string previous = scratch.File("your-last-edit.json");

  std::optional<std::vector<StudyLog>> base_logs = DecodedEntries(base);
  std::string to_edit = base;
  for (;;) {
    std::string edited;
    Status s = ReplaceFileDurably(copy, to_edit);
    if (s.ok()) s = RunEditor(copy);
    if (s.ok()) s = ReadFile(copy, &edited);
    if (!s.ok()) return NotSaved(path, s);
    if (edited == base) {
      std::cerr << "No changes made to " << path << ".\n";
      return kDone;
    }

    LogList logs;
    const std::vector<DiaryProblem> problems = CheckDiary(edited, &logs);
    if (!problems.empty()) {
      std::cerr << "Your edit was not saved; the service would not take it:\n";
      PrintProblems(path, problems, std::cerr);
      if (!OfferToEditAgain(terminal, path)) return kNotSaved;
      to_edit = std::move(edited);
      continue;
    }

    std::string encoded;
    EncodeLogsIndented(logs, encoded);
    if (encoded.size() > kMaxDataFileBytes) {
      std::cerr << "Your edit was not saved; the service would not take it:\n"
                << path << ": the diary would take " << encoded.size() << " bytes, more than the "
                << kMaxDataFileBytes << " the service reads\n";
      if (!OfferToEditAgain(terminal, path)) return kNotSaved;
      to_edit = std::move(edited);
      continue;
    }
    if (encoded == base) {
      std::cerr << "No changes made to " << path << " (the edit changed only the layout).\n";
      return kDone;
    }
    Status error;
    SaveOutcome outcome;
    {
      // A save, once begun, is finished before a signal ends the program.
      SignalsHeld held;
      outcome = SaveIfUnchanged(path, base, encoded, &error);
    }
    switch (outcome) {
      case SaveOutcome::kSaved:
        std::cerr << "Saved " << path << ": " << Entries(logs) << ".\n";
        return kDone;
      case SaveOutcome::kFailed:
        return NotSaved(path, error);
      case SaveOutcome::kDiaryChanged:
        break;
    }
    if (s = ReadFile(path, &base); !s.ok()) return NotSaved(path, s);
    const Meanwhile meanwhile = CompareDiaries(base_logs, base);
    std::cerr << path << " changed while you were editing, so your edit was not saved:\n";
    PrintChanges(meanwhile, std::cerr);
    if (meanwhile.only_added) {
      if (!terminal || !Ask("(r)edo: open the new diary with your edit applied again, or (q)uit? [r] ", 'r')) {
        return LeftAsItIs(path);
      }
      // The entries added meanwhile follow the person's own, as the service
      // would have appended them to the edited diary.
      if (!logs) logs.emplace();
      logs->insert(logs->end(), meanwhile.added.begin(), meanwhile.added.end());
      to_edit.clear();
      EncodeLogsIndented(logs, to_edit);
    } else {
      if (!terminal || !Ask("(r)edo the edit on the new diary or (q)uit? [r] ", 'r')) {
        return LeftAsItIs(path);
      }
      if (s = ReplaceFileDurably(previous, edited); !s.ok()) return NotSaved(path, s);
      std::cerr << "Your last edit stays in " << previous << " until you are done.\n";
      to_edit = base;
    }
    base_logs = DecodedEntries(base);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArgs(std::vector<std::string_view>(argv + 1, argv + argc), &options)) return kBadCommandLine;
  if (options.help) {
    Usage(std::cout);
    return kDone;
  }
  const std::string path = DataFilePath(options.path);
  return options.check ? Check(path) : Edit(path);
}
