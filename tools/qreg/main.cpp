// qreg: look at and change the registry of a host root from the command line.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hostroot/hostroot.h"
#include "platform/registry/registry.h"
#include "tools/qreg/regtext.h"

using namespace qul;

namespace {

// Exit codes, as listed at the end of kHelp.
constexpr int kExitOk = 0;
constexpr int kExitInput = 1;      // a file to read or write, or its text
constexpr int kExitUsage = 2;
constexpr int kExitRegistry = 3;
constexpr int kExitNotFound = 4;

const char* const kHelp =
    "qreg - read and change the registry of a host root\n"
    "\n"
    "Usage:\n"
    "  qreg list   KEY                     sub-keys and values of KEY\n"
    "  qreg get    KEY [NAME]              the data of one value (no NAME: the default value)\n"
    "  qreg set    KEY NAME TYPE DATA...   write a value, creating KEY when missing\n"
    "  qreg delete KEY [NAME]              delete one value, or KEY with everything below it\n"
    "  qreg export KEY [FILE]              write KEY and everything below it as text\n"
    "                                      (to standard output without FILE)\n"
    "  qreg import FILE                    write the keys and values of such a text\n"
    "                                      (\"-\" reads standard input)\n"
    "  qreg reboot                         the host restarts: every volatile key goes\n"
    "  qreg --help                         this text\n"
    "\n"
    "KEY is a root and a path, for example HKLM\\SOFTWARE\\QUILLON\\Ods. Roots:\n"
    "HKEY_LOCAL_MACHINE (HKLM), HKEY_CURRENT_USER (HKCU), HKEY_CLASSES_ROOT (HKCR).\n"
    "Key and value names compare without regard to case. NAME \"\" is the default value.\n"
    "\n"
    "TYPE and DATA of set:\n"
    "  sz        one text\n"
    "  dword     a number: decimal, or hexadecimal with 0x\n"
    "  binary    hex bytes: 0a1bff, or separated by blanks or commas\n"
    "  multi_sz  one argument per string (none for an empty list)\n"
    "\n"
    "The export text has one [KEY] line per key followed by its values, one per line:\n"
    "  @=sz:\"default\"  \"n\"=dword:0x00000010  \"b\"=binary:0aff  \"m\"=multi_sz:\"a\",\"b\"\n"
    "and hex(TYPE):bytes for anything else; import reads it back unchanged, in one\n"
    "transaction: a failed or interrupted import writes nothing. In key lines and\n"
    "listings, control characters and \"%\" of key names are written %XX; list shows\n"
    "a value name with control characters quoted, as an export does.\n"
    "\n"
    "The host root is QUL_ROOT (default $XDG_DATA_HOME/quillon-host, else\n"
    "~/.local/share/quillon-host, else $XDG_RUNTIME_DIR/quillon-host); the registry\n"
    "is its registry.db. The root must belong to you; it is kept private to you.\n"
    "A root you may only read can be listed, read and exported.\n"
    "\n"
    "Exit codes: 0 done, 1 a file cannot be read or written or its text is wrong, 2 bad usage,\n"
    "3 registry error, 4 key or value not found.\n";

// Prints the message and a pointer to --help, and returns the usage exit code so callers can
// return it directly.
int usageError(const std::string& message) {
  std::fprintf(stderr, "qreg: %s\n(qreg --help tells how to use it)\n", message.c_str());
  return kExitUsage;
}

// Reports a failed registry call and picks the exit code.
int registryError(const std::string& what, LONG code) {
  // A missing key or value gets its own exit code, so scripts can tell "absent" from a failure.
  if (code == ERROR_FILE_NOT_FOUND) {
    std::fprintf(stderr, "qreg: %s: not found\n", what.c_str());
    return kExitNotFound;
  }
  // Any other code is printed along with the store's own last message, when it has one.
  const std::string store = registry::lastStoreError();
  std::fprintf(stderr, "qreg: %s: error %d%s%s\n", what.c_str(), static_cast<int>(code), store.empty() ? "" : ": ",
               store.c_str());
  return kExitRegistry;
}

// A parsed KEY argument: the root handle, its long name and the path below it.
struct KeyPath {
  HKEY root = nullptr;
  std::string rootName;   // the long name
  std::string sub;        // without a leading or trailing "\\"
  // The key as printed in messages and exports, for example HKEY_LOCAL_MACHINE\SOFTWARE.
  std::string full() const { return sub.empty() ? rootName : rootName + "\\" + sub; }
};

// Any root other than HKLM or HKCU gets the classes root name; callers only pass a root that
// rootFromName accepted.
std::string longRootName(HKEY root) {
  if (root == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  if (root == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  return "HKEY_CLASSES_ROOT";
}

// Splits "ROOT\a\b" at the first backslash into a root and a sub-path. It fails on an empty or
// unknown root, an empty key name or one longer than 255 characters. For example, "HKLM\SOFTWARE\"
// gives sub "SOFTWARE". "HKLM\a\\" is rejected: only one trailing backslash is dropped, which
// leaves the empty name after "a".
bool parseKeyPath(const std::string& text, KeyPath* out, std::string* error) {
  std::string path = text;
  // Removing it here keeps the loop below from seeing an empty last name.
  if (!path.empty() && path.back() == '\\') path.pop_back();   // one trailing separator is fine
  const std::size_t sep = path.find('\\');
  const std::string root = path.substr(0, sep);
  out->root = registry::rootFromName(root);
  // An empty root means the text was empty or began with a backslash.
  if (root.empty()) {
    *error = "malformed key \"" + text + "\": it starts with a root such as HKLM";
    return false;
  }
  if (out->root == nullptr) {
    *error = "unknown root \"" + root + "\" in \"" + text + "\" (use HKLM, HKCU or HKCR)";
    return false;
  }
  out->rootName = longRootName(out->root);
  out->sub = sep == std::string::npos ? "" : path.substr(sep + 1);
  // A root alone ("HKLM") leaves sub empty and skips the name checks.
  if (sep != std::string::npos) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t next = out->sub.find('\\', start);
      // len is the length of the name from start up to the next backslash, or up to the end.
      const std::size_t len = (next == std::string::npos ? out->sub.size() : next) - start;
      if (len == 0) {
        *error = "malformed key \"" + text + "\": empty key name";
        return false;
      }
      if (len > 255) {
        *error = "malformed key \"" + text + "\": a key name is longer than 255 characters";
        return false;
      }
      if (next == std::string::npos) break;
      start = next + 1;
    }
  }
  return true;
}

// An open key, closed at the end of the scope.
struct OpenKey {
  // Stays null when an open fails, so the destructor closes only a key that was really opened.
  HKEY key = nullptr;
  ~OpenKey() {
    if (key) RegCloseKey(key);
  }
};

// Turns a value into text for get. sz and expand_sz stop at the first NUL; a dword of exactly 4
// bytes prints in decimal; a multi_sz that splits prints one string per line; anything else is
// hex. For example, the dword bytes 10 00 00 00 print "16" on a little-endian host.
std::string displayData(const regtext::Value& v) {
  std::vector<std::string> strings;
  if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ)) {
    const std::size_t end = v.data.find('\0');
    return v.data.substr(0, end);
  }
  if (v.type == REG_DWORD && v.data.size() == 4) {
    DWORD d = 0;
    std::memcpy(&d, v.data.data(), 4);
    return std::to_string(d);
  }
  if (v.type == REG_MULTI_SZ && regtext::splitMultiSz(v.data, &strings)) {
    std::string out;
    for (std::size_t i = 0; i < strings.size(); ++i) out += (i ? "\n" : "") + strings[i];
    return out;
  }
  return regtext::hex(v.data);
}

// Takes the registry value by value and moves its name and data, so the caller's value is left
// moved-from.
regtext::Value textValue(registry::Value v) { return regtext::Value{std::move(v.name), v.type, std::move(v.data)}; }

// A name as a person reads it in a listing: a control character would move
// the cursor or hide the rest of the line, so a name with one is shown quoted
// with escapes (a value name) or with %XX (a key name, as in exports).
bool hasControl(const std::string& name) {
  // Bytes below 0x20 and DEL count; bytes of 0x80 and above do not.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Prints the escaped key path, then each sub-key indented and ending in a backslash, then each
// value as name, type and data in padded columns.
int cmdList(const KeyPath& path) {
  OpenKey k;
  // KEY_READ is enough here, so list works on a root the user may only read.
  if (LONG rc = RegOpenKeyEx(path.root, path.sub, 0, KEY_READ, &k.key)) return registryError(path.full(), rc);
  std::vector<std::string> subKeys;
  std::vector<registry::Value> values;
  if (LONG rc = registry::listSubKeys(k.key, &subKeys)) return registryError(path.full(), rc);
  if (LONG rc = registry::listValues(k.key, &values)) return registryError(path.full(), rc);
  std::printf("%s\n", regtext::escapeKeyName(path.full()).c_str());
  for (const std::string& s : subKeys) std::printf("  %s\\\n", regtext::escapeKeyName(s).c_str());
  for (registry::Value& stored : values) {
    const regtext::Value v = textValue(std::move(stored));
    const std::string name = v.name.empty() ? "(default)" : hasControl(v.name) ? regtext::quote(v.name) : v.name;
    // The data as in an export: texts quoted, so that every byte shows.
    regtext::Value unnamed = v;
    // The name is cleared so that the first ':' in the export line is the one after the type. For
    // example, @=sz:"default" leaves "default" in quotes.
    unnamed.name.clear();
    const std::string line = regtext::valueLine(unnamed);
    // If no ':' is found, npos + 1 wraps to 0 and the whole line is shown.
    const std::string data = line.substr(line.find(':') + 1);
    std::printf("  %-24s %-14s %s\n", name.c_str(), regtext::typeName(v.type).c_str(), data.c_str());
  }
  return kExitOk;
}

// Prints the data of one value; an empty name reads the default value.
int cmdGet(const KeyPath& path, const std::string& name) {
  OpenKey k;
  if (LONG rc = RegOpenKeyEx(path.root, path.sub, 0, KEY_READ, &k.key)) return registryError(path.full(), rc);
  regtext::Value v;
  v.name = name;
  DWORD size = 0;
  // The first query passes no buffer and only learns the type and size.
  if (LONG rc = RegQueryValueEx(k.key, name, &v.type, nullptr, &size))
    return registryError(path.full() + " value \"" + name + "\"", rc);
  v.data.resize(size);
  if (LONG rc = RegQueryValueEx(k.key, name, &v.type, v.data.data(), &size))
    return registryError(path.full() + " value \"" + name + "\"", rc);
  // Trims the buffer to the size that the second query reports it wrote.
  v.data.resize(size);
  std::printf("%s\n", displayData(v).c_str());
  return kExitOk;
}

// Turns the DATA arguments into the stored bytes for TYPE, then creates KEY if it is missing and
// writes the value. Every argument error returns before the key is opened, so bad input never
// creates a key.
int cmdSet(const KeyPath& path, const std::string& name, const std::string& typeText,
           const std::vector<std::string>& data) {
  const DWORD type = regtext::typeFromName(typeText);
  std::string bytes;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (data.size() != 1) return usageError("set " + typeText + " takes one text");
      // String values are stored with their terminating NUL.
      bytes = data[0] + std::string(1, '\0');
      break;
    case REG_DWORD: {
      if (data.size() != 1) return usageError("set dword takes one number");
      char* end = nullptr;
      errno = 0;
      // Base 0 accepts a 0x prefix for hexadecimal; end must reach the end of the text.
      const unsigned long long v = std::strtoull(data[0].c_str(), &end, 0);
      // A leading '-' is refused, because strtoull would wrap a negative number to a large one.
      // Out of range (errno) or above 0xFFFFFFFF is refused too. For example, "0x100000000" fails.
      if (data[0].empty() || data[0][0] == '-' || *end != '\0' || errno != 0 || v > 0xFFFFFFFFull)
        return usageError("\"" + data[0] + "\" is not a 32-bit number");
      const DWORD d = static_cast<DWORD>(v);
      // The 4 bytes are stored in host byte order.
      bytes.assign(reinterpret_cast<const char*>(&d), sizeof(d));
      break;
    }
    case REG_BINARY: {
      std::string joined;
      // The arguments are joined with blanks, so "0a 1b" "ff" and "0a1bff" give the same bytes.
      for (const std::string& part : data) joined += part + " ";
      if (!regtext::parseHex(joined, &bytes)) return usageError("binary data must be hex bytes, such as 0a1bff");
      break;
    }
    case REG_MULTI_SZ:
      for (const std::string& s : data) {
        // An empty string inside a multi_sz would put two NULs in a row, which is how the list's
        // end is marked.
        if (s.empty()) return usageError("multi_sz strings cannot be empty");
      }
      bytes = regtext::multiSz(data);
      break;
    default: return usageError("unknown type \"" + typeText + "\" (use sz, dword, binary or multi_sz)");
  }
  OpenKey k;
  // KEY_ALL_ACCESS is needed because the value is written through this handle.
  if (LONG rc = RegCreateKeyEx(path.root, path.sub, 0, KEY_ALL_ACCESS, &k.key, nullptr))
    return registryError(path.full(), rc);
  if (LONG rc = RegSetValueEx(k.key, name, type, bytes.data(), static_cast<DWORD>(bytes.size())))
    return registryError(path.full() + " value \"" + name + "\"", rc);
  return kExitOk;
}

// Without a name, deletes KEY and everything below it; with a name, deletes only that value ("" is
// the default value).
int cmdDelete(const KeyPath& path, const std::string* name) {
  if (name == nullptr) {
    // The root itself is never deleted.
    if (path.sub.empty()) return usageError("a whole root cannot be deleted");
    if (LONG rc = registry::deleteTree(path.root, path.sub)) return registryError(path.full(), rc);
    return kExitOk;
  }
  OpenKey k;
  if (LONG rc = RegOpenKeyEx(path.root, path.sub, 0, KEY_ALL_ACCESS, &k.key)) return registryError(path.full(), rc);
  if (LONG rc = RegDeleteValue(k.key, *name)) return registryError(path.full() + " value \"" + *name + "\"", rc);
  return kExitOk;
}

// Adds one block per key in the tree that readTree returns: a blank line, the key line, then one
// line per value. Node paths are relative to key; an empty path is key itself. Values are moved
// out of the tree as they are written.
LONG exportKey(HKEY key, const std::string& fullPath, std::string* out) {
  std::vector<registry::TreeKey> tree;
  if (LONG rc = registry::readTree(key, &tree)) return rc;
  for (registry::TreeKey& node : tree) {
    *out += '\n';
    *out += regtext::keyLine(node.path.empty() ? fullPath : fullPath + "\\" + node.path);
    *out += '\n';
    for (registry::Value& v : node.values) {
      *out += regtext::valueLine(textValue(std::move(v)));
      *out += '\n';
    }
  }
  return ERROR_SUCCESS;
}

// Writes the export text to stdout or to FILE. The whole tree is read first, so a registry error
// writes nothing.
int cmdExport(const KeyPath& path, const std::string* file) {
  OpenKey k;
  if (LONG rc = RegOpenKeyEx(path.root, path.sub, 0, KEY_READ, &k.key)) return registryError(path.full(), rc);
  // The text starts with a line beginning with ';', which names the exported key.
  std::string text = "; qreg export of " + path.full() + "\n";
  if (LONG rc = exportKey(k.key, path.full(), &text)) return registryError(path.full(), rc);
  if (file == nullptr) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // A failed flush of stdout is reported only through the exit code.
    return std::fflush(stdout) == 0 ? kExitOk : kExitRegistry;
  }
  std::ofstream out(*file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Checked after close, so that an error while flushing at close also counts.
  if (!out) {
    std::fprintf(stderr, "qreg: cannot write %s: %s\n", file->c_str(), std::strerror(errno));
    return kExitInput;
  }
  return kExitOk;
}

// Reads the whole text from FILE or stdin, parses and checks all of it, then writes every key in
// one call to writeKeys.
int cmdImport(const std::string& file) {
  std::stringstream ss;
  if (file == "-") {
    ss << std::cin.rdbuf();
  } else {
    // Only a file (or what reads like one, such as a pipe) holds a text; a
    // folder would read as empty and import nothing.
    struct stat st {};
    // stat runs first so that a missing file and a folder each get their own message.
    if (::stat(file.c_str(), &st) != 0) {
      std::fprintf(stderr, "qreg: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
      return kExitInput;
    }
    if (S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "qreg: cannot import %s: it is a folder, not a file\n", file.c_str());
      return kExitInput;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "qreg: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
      return kExitInput;
    }
    // Cleared so that a leftover errno is not reported for this read.
    errno = 0;
    ss << in.rdbuf();
    if (in.bad()) {
      std::fprintf(stderr, "qreg: cannot read %s: %s\n", file.c_str(),
                   errno != 0 ? std::strerror(errno) : "read error");
      return kExitInput;
    }
  }
  // The parse is complete before any key path is checked or anything is written.
  std::vector<regtext::Key> keys;
  std::string error;
  // The whole text is checked before anything is written.
  if (!regtext::parse(ss.str(), &keys, &error)) {
    std::fprintf(stderr, "qreg: %s: %s\n", file.c_str(), error.c_str());
    return kExitInput;
  }
  std::vector<registry::KeyWrite> writes;
  std::vector<std::string> fullPaths;
  for (regtext::Key& key : keys) {
    KeyPath path;
    // A bad key path in the text stops the import before any write, as a usage error.
    if (!parseKeyPath(key.path, &path, &error)) return usageError(error);
    registry::KeyWrite write{path.root, path.sub, {}};
    // Each parsed value is moved into the write list for its key.
    for (regtext::Value& v : key.values) write.values.push_back({std::move(v.name), v.type, std::move(v.data)});
    writes.push_back(std::move(write));
    fullPaths.push_back(path.full());
  }
  // One transaction: an import that fails or is stopped part-way leaves nothing of itself.
  std::size_t failed = 0;
  if (LONG rc = registry::writeKeys(writes, &failed)) {
    // failed indexes the key that writeKeys could not write. When it is out of range, the message
    // names the file instead.
    const int exitCode = registryError(failed < fullPaths.size() ? fullPaths[failed] : file, rc);
    std::fprintf(stderr, "qreg: nothing of %s was imported\n", file.c_str());
    return exitCode;
  }
  return kExitOk;
}

}  // namespace

// Reads the command and its arguments, checks how many there are, parses KEY, then calls the
// matching cmd function. Each path returns that function's exit code.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usageError("no command");
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  // Parses args[1] as KEY into path, printing the usage error itself; callers then return
  // kExitUsage.
  auto keyArg = [&](KeyPath* path) {
    std::string error;
    if (args.size() < 2) {
      usageError(command + " needs a KEY");
      return false;
    }
    if (!parseKeyPath(args[1], path, &error)) {
      usageError(error);
      return false;
    }
    return true;
  };
  KeyPath path;
  if (command == "list") {
    if (args.size() != 2) return usageError("list takes one KEY");
    return keyArg(&path) ? cmdList(path) : kExitUsage;
  }
  if (command == "get") {
    if (args.size() < 2 || args.size() > 3) return usageError("get takes KEY [NAME]");
    // Without NAME, get reads the default value ("").
    return keyArg(&path) ? cmdGet(path, args.size() == 3 ? args[2] : "") : kExitUsage;
  }
  if (command == "set") {
    if (args.size() < 4) return usageError("set takes KEY NAME TYPE DATA...");
    if (!keyArg(&path)) return kExitUsage;
    // DATA may be empty here; cmdSet decides per type whether that is allowed (for example, an
    // empty multi_sz list).
    return cmdSet(path, args[2], args[3], std::vector<std::string>(args.begin() + 4, args.end()));
  }
  if (command == "delete") {
    if (args.size() < 2 || args.size() > 3) return usageError("delete takes KEY [NAME]");
    if (!keyArg(&path)) return kExitUsage;
    return cmdDelete(path, args.size() == 3 ? &args[2] : nullptr);
  }
  if (command == "export") {
    if (args.size() < 2 || args.size() > 3) return usageError("export takes KEY [FILE]");
    if (!keyArg(&path)) return kExitUsage;
    return cmdExport(path, args.size() == 3 ? &args[2] : nullptr);
  }
  if (command == "reboot") {
    if (args.size() != 1) return usageError("reboot takes no arguments");
    // Takes no key; any error code from the registry goes through registryError.
    if (LONG rc = registry::reboot()) return registryError("reboot", rc);
    return kExitOk;
  }
  if (command == "import") {
    if (args.size() != 2) return usageError("import takes one FILE");
    return cmdImport(args[1]);
  }
  return usageError("unknown command \"" + command + "\"");
}
