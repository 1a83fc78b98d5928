// SPDX-License-Identifier: LGPL-2.1-or-later
#include "platform/system/file_chooser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sys_linux.h"

// Finds a file name by trying sources in a fixed order: a registered callback, an environment
// variable, two registry settings, then an external dialog program. chooseFile drives this, and
// every name passes acceptName before it reaches the caller. The callback and its context are the
// only shared state and are guarded by one mutex. The dialog program runs as a child process whose
// standard output is read through a pipe.
extern char** environ;

namespace zel::platform {
namespace {

std::mutex gCallbackLock;
FileChooserCallback gCallback = nullptr;
void* gCallbackContext = nullptr;

// A name longer than the dialog's buffer is refused rather than cut to another file's name.
bool acceptName(const std::string& name, std::string* path) {
  // A name of 259 bytes passes and one of 260 is refused, which leaves room for a terminating
  // null.
  if (name.empty() || name.size() >= kFileChooserMaxPath) return false;
  *path = name;
  return true;
}

bool fromSetting(RegistryRoot root, std::string* path) {
  RegistryKey key;
  if (!isOk(Registry::Default().openKey(root, kFileChooserSettingKey, &key))) return false;
  std::string value;
  if (!isOk(key.readString(kFileChooserSettingValue, &value))) return false;
  return acceptName(value, path);
}

std::string findOnPath(const char* program) {
  const std::string pathList = environmentValue("PATH");
  size_t start = 0;
  // With start equal to the size, one last empty entry is looked at; then start becomes size + 1
  // and the loop ends.
  while (start <= pathList.size()) {
    size_t end = pathList.find(':', start);
    if (end == std::string::npos) end = pathList.size();
    const std::string dir = pathList.substr(start, end - start);
    // Empty and relative entries are skipped, so a program in the current directory is not picked
    // up through PATH.
    if (!dir.empty() && dir[0] == '/') {
      const std::string candidate = dir + "/" + program;
      if (sys::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

// Runs the program and takes the first line it prints; false when it fails or prints nothing
// (the user cancelled).
bool runChooser(const std::string& program, const std::vector<std::string>& args, std::string* out) {
  int fds[2];
  if (sys::pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // With /dev/null as its input, the child can't consume what is typed for the host program.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = sys::spawn(&pid, program.c_str(), &actions, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop below would never see end of file.
  sys::close(fds[1]);
  if (rc != 0) {
    sys::close(fds[0]);
    return false;
  }
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = sys::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the limit of 1040 bytes but discards the data, so a talkative child
    // doesn't block on a full pipe.
    if (text.size() < 4 * kFileChooserMaxPath) text.append(buffer, static_cast<size_t>(n));
  }
  sys::close(fds[0]);
  int status = 0;
  // Waiting comes after end of file, when the output is complete, and also reaps the child.
  if (sys::waitpid(pid, &status, 0) < 0) return false;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  const size_t eol = text.find('\n');
  if (eol != std::string::npos) text.resize(eol);
  return acceptName(text, out);
}

bool fromProgram(const FileChooserRequest& request, std::string* path) {
  if (environmentValue("ZEL_FILE_CHOOSER") == "none") return false;
  if (environmentValue("DISPLAY").empty() && environmentValue("WAYLAND_DISPLAY").empty())
    return false;
  const std::string zenity = findOnPath("zenity");
  if (!zenity.empty()) {
    std::vector<std::string> args{"--file-selection", "--title=" + request.title};
    // Here the description comes first, as in "Text | *.txt"; the kdialog filter below puts the
    // pattern first, as in "*.txt|Text", with one filter per line.
    for (const FileChooserFilter& f : request.filters)
      args.push_back("--file-filter=" + f.description + " | " + f.pattern);
    // The result is final: cancelling in zenity doesn't bring up kdialog as a second dialog.
    return runChooser(zenity, args, path);
  }
  const std::string kdialog = findOnPath("kdialog");
  if (!kdialog.empty()) {
    std::string filter;
    for (const FileChooserFilter& f : request.filters) {
      if (!filter.empty()) filter += "\n";
      filter += f.pattern + "|" + f.description;
    }
    return runChooser(kdialog, {"--title", request.title, "--getopenfilename", ".", filter}, path);
  }
  return false;
}

}  // namespace

void setFileChooserCallback(FileChooserCallback callback, void* context) noexcept {
  // Both values change under one lock, so chooseFile can't pair a new callback with an old
  // context.
  std::lock_guard lock(gCallbackLock);
  gCallback = callback;
  gCallbackContext = context;
}

bool chooseFile(const FileChooserRequest& request, std::string* path,
                FileChooserSource* source) noexcept {
  FileChooserSource ignored;
  if (source == nullptr) source = &ignored;
  *source = FileChooserSource::none;
  if (path == nullptr) return false;
  try {
    FileChooserCallback callback;
    void* context;
    {
      // The pair is copied and the lock released before the call, so the callback may itself call
      // setFileChooserCallback. A call already under way can therefore outlast its removal, and
      // the context must stay valid until it returns.
      std::lock_guard lock(gCallbackLock);
      callback = gCallback;
      context = gCallbackContext;
    }
    if (callback != nullptr) {
      std::string chosen;
      *source = FileChooserSource::callback;
      // A registered callback has the last word: if it cancels, the result is false with the
      // source still set to callback, and nothing else is tried.
      return callback(request, &chosen, context) && acceptName(chosen, path);
    }
    if (acceptName(environmentValue(kFileChooserEnvironment), path)) {
      *source = FileChooserSource::environment;
      return true;
    }
    // The user's setting is read before the machine's, so it wins when both hold a usable name.
    if (fromSetting(RegistryRoot::currentUser, path)) {
      *source = FileChooserSource::userSetting;
      return true;
    }
    if (fromSetting(RegistryRoot::localMachine, path)) {
      *source = FileChooserSource::machineSetting;
      return true;
    }
    if (fromProgram(request, path)) {
      *source = FileChooserSource::program;
      return true;
    }
  } catch (...) {
  }
  *source = FileChooserSource::none;
  return false;
}

}  // namespace zel::platform
