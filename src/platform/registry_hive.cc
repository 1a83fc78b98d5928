// SPDX-License-Identifier: LGPL-2.1-or-later
// Registry root content and its ".reg" text form (see registry_hive.h).
#include "platform/registry_hive.h"

#include <cstdio>

namespace zel::platform::detail {

namespace {

// Keeps one registry root as a map of keys, each with a map of values, and converts it to and from
// the text form. Both maps are indexed by lower-cased names with the given spelling stored beside
// them, so key lookups first run normalisePath and lower. parse builds a temporary hive line by
// line and hands it over only on success; format walks the maps and picks a notation for each
// value by its type and content. The two must change together, since parse has to read what format
// writes.
constexpr char kHeader[] = "Windows Registry Editor Version 5.00";

// Folds ASCII letters only, whatever the locale; UTF-8 bytes of other letters pass unchanged, so
// their case does distinguish names.
std::string lower(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void trimRight(std::string* s) {
  while (!s->empty() && (s->back() == ' ' || s->back() == '\t' || s->back() == '\r')) s->pop_back();
}

size_t skipBlanks(const std::string& s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// Reads a quoted text starting at s[i] == '"'; i ends after the closing quote.
bool readQuoted(const std::string& s, size_t* i, std::string* out) {
  if (*i >= s.size() || s[*i] != '"') return false;
  out->clear();
  for (size_t j = *i + 1; j < s.size(); ++j) {
    const char c = s[j];
    if (c == '"') {
      *i = j + 1;
      return true;
    }
    // A backslash must be followed by a backslash or a quote, so "C:\new" is refused instead of
    // losing its backslash.
    if (c == '\\') {
      if (j + 1 >= s.size() || (s[j + 1] != '\\' && s[j + 1] != '"')) return false;
      *out += s[++j];
    } else {
      *out += c;
    }
  }
  return false;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseHexBytes(const std::string& s, std::vector<uint8_t>* out) {
  out->clear();
  size_t i = skipBlanks(s, 0);
  // Nothing but blanks is a valid empty value; after a comma another byte is required, so "01,"
  // fails.
  if (i == s.size()) return true;
  for (;;) {
    i = skipBlanks(s, i);
    if (i + 1 >= s.size() + 0 && i >= s.size()) return false;
    const int hi = i < s.size() ? hexDigit(s[i]) : -1;
    const int lo = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    i = skipBlanks(s, i + 2);
    if (i == s.size()) return true;
    if (s[i] != ',') return false;
    ++i;
  }
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string hexBytes(const uint8_t* data, size_t size) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(b, sizeof b, "%02x", data[i]);
    if (i) out += ',';
    out += b;
  }
  return out;
}

// Tells whether a string can be written in quotes: NUL and line breaks have no escape in this
// form, and a line break would split the line that parse reads.
bool printable(const std::vector<uint8_t>& data) {
  for (uint8_t c : data)
    if (c == 0 || c == '\n' || c == '\r') return false;
  return true;
}

}  // namespace

std::string Hive::normalisePath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

bool Hive::hasKey(const std::string& path) const {
  const std::string p = lower(normalisePath(path));
  if (p.empty() || m_keys.count(p)) return true;
  // A key exists when any key lies below it.
  auto it = m_keys.lower_bound(p + "\\");
  // The search text ends in a backslash so that "software" is found through "software\a" but not
  // through "software2".
  return it != m_keys.end() && it->first.compare(0, p.size() + 1, p + "\\") == 0;
}

bool Hive::addKey(const std::string& path) {
  const std::string p = normalisePath(path);
  const std::string k = lower(p);
  if (m_keys.count(k)) return false;
  m_keys[k].path = p;
  return true;
}

// The result points into the map and holds only until the value is overwritten or deleted or the
// hive is replaced, so a caller must copy it before releasing its lock.
const RegistryValue* Hive::findValue(const std::string& path, const std::string& name) const {
  auto key = m_keys.find(lower(normalisePath(path)));
  if (key == m_keys.end()) return nullptr;
  auto v = key->second.values.find(lower(name));
  return v == key->second.values.end() ? nullptr : &v->second.value;
}

bool Hive::setValue(const std::string& path, const std::string& name, const RegistryValue* value) {
  const std::string p = normalisePath(path);
  const std::string k = lower(p);
  if (value == nullptr) {
    auto key = m_keys.find(k);
    return key != m_keys.end() && key->second.values.erase(lower(name)) > 0;
  }
  // Writing creates a missing key on the way, while deleting does not. A fresh entry takes this
  // spelling of the path; for the root it stays empty.
  Key& key = m_keys[k];
  if (key.path.empty()) key.path = p;
  Value& v = key.values[lower(name)];
  // Compared before the assignments below; a new spelling of the name alone counts as a change.
  const bool changed = v.name != name || v.value.type != value->type || v.value.data != value->data;
  v.name = name;
  v.value = *value;
  return changed;
}

bool Hive::parse(const std::string& text, const std::string& rootName, Hive* hive,
                 std::string* error) {
  Hive result;
  std::vector<std::string> lines;
  {
    std::string line;
    size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // Runs one step past the end so that a last line without a line break is stored too. Trimming
    // removes the CR of CRLF and leaves a continuation backslash as the last character.
    for (size_t i = start; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == '\n') {
        trimRight(&line);
        lines.push_back(line);
        line.clear();
      } else {
        line += text[i];
      }
    }
  }
  auto failAt = [&](size_t n, const char* what) {
    *error = "line " + std::to_string(n + 1) + ": " + what;
    return false;
  };
  size_t n = 0;
  while (n < lines.size() && lines[n].empty()) ++n;
  if (n == lines.size()) {  // an empty file is an empty hive
    *hive = std::move(result);
    return true;
  }
  if (lines[n] != kHeader) return failAt(n, "not a registry export header");
  const std::string rootLower = lower(rootName);
  Key* current = nullptr;
  for (++n; n < lines.size(); ++n) {
    std::string line = lines[n];
    const size_t first = skipBlanks(line, 0);
    if (first == line.size() || line[first] == ';') continue;
    if (line[0] == '[') {
      if (line.back() != ']') return failAt(n, "unterminated key");
      const std::string full = line.substr(1, line.size() - 2);
      const std::string fullLower = lower(full);
      // After the root's name only a backslash or the end may follow; otherwise HKEY_CURRENT_USERS
      // would pass for HKEY_CURRENT_USER.
      if (fullLower.compare(0, rootLower.size(), rootLower) != 0 ||
          (full.size() > rootName.size() && full[rootName.size()] != '\\'))
        return failAt(n, "key outside this hive's root");
      const std::string path = normalisePath(full.substr(rootName.size()));
      // A section that appears twice is merged: addKey leaves the existing key alone and later
      // values go into it.
      result.addKey(path);
      current = &result.m_keys[lower(path)];
      continue;
    }
    if (current == nullptr) return failAt(n, "value before any key");
    std::string name;
    size_t i = 0;
    if (line[0] == '@') {
      i = 1;
    } else if (!readQuoted(line, &i, &name)) {
      return failAt(n, "bad value name");
    }
    i = skipBlanks(line, i);
    if (i >= line.size() || line[i] != '=') return failAt(n, "missing '='");
    i = skipBlanks(line, i + 1);
    std::string data = line.substr(i);
    RegistryValue value;
    if (!data.empty() && data[0] == '"') {
      size_t j = 0;
      std::string s;
      if (!readQuoted(data, &j, &s) || skipBlanks(data, j) != data.size())
        return failAt(n, "bad string value");
      value.type = static_cast<uint32_t>(ValueType::string);
      value.data.assign(s.begin(), s.end());
    } else if (lower(data.substr(0, 6)) == "dword:") {
      const std::string digits = data.substr(6);
      // At most eight digits, so the 32-bit value cannot overflow. dword:0000002a gives 42, stored
      // lowest byte first as 2a 00 00 00.
      if (digits.empty() || digits.size() > 8) return failAt(n, "bad dword value");
      uint32_t v = 0;
      for (char c : digits) {
        const int d = hexDigit(c);
        if (d < 0) return failAt(n, "bad dword value");
        v = v * 16 + static_cast<uint32_t>(d);
      }
      value.type = static_cast<uint32_t>(ValueType::dword);
      value.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    } else if (lower(data.substr(0, 3)) == "hex") {
      size_t colon = data.find(':');
      if (colon == std::string::npos) return failAt(n, "bad hex value");
      uint32_t type = static_cast<uint32_t>(ValueType::binary);
      if (colon > 3) {
        // The shortest typed form, hex(2):, has its colon at index 6; the digits run from index 4
        // to the closing parenthesis.
        if (data[3] != '(' || data[colon - 1] != ')' || colon < 6) return failAt(n, "bad hex type");
        type = 0;
        for (size_t k = 4; k + 1 < colon; ++k) {
          const int d = hexDigit(data[k]);
          // Tested before the multiplication, as a type above 0x0FFFFFFF would lose its top digit.
          if (d < 0 || type > 0x0FFFFFFF) return failAt(n, "bad hex type");
          type = type * 16 + static_cast<uint32_t>(d);
        }
      }
      std::string bytes = data.substr(colon + 1);
      // Errors name the line where the value starts, because the loop moves n over the
      // continuation lines; the outer loop then resumes after them.
      const size_t startLine = n;
      while (!bytes.empty() && bytes.back() == '\\') {
        bytes.pop_back();
        if (++n >= lines.size()) return failAt(startLine, "continued past the end");
        bytes += lines[n].substr(skipBlanks(lines[n], 0));
      }
      if (!parseHexBytes(bytes, &value.data)) return failAt(startLine, "bad hex bytes");
      value.type = type;
      // Strings that needed hex(1) (line breaks, NUL) carry their terminating zero.
      if (type == static_cast<uint32_t>(ValueType::string) && !value.data.empty() &&
          value.data.back() == 0)
        value.data.pop_back();
    } else {
      return failAt(n, "unknown value type");
    }
    Value& v = current->values[lower(name)];
    v.name = name;
    v.value = std::move(value);
  }
  *hive = std::move(result);
  return true;
}

std::string Hive::format(const std::string& rootName) const {
  std::string out = std::string(kHeader) + "\n";
  // Map order makes the output independent of the order of insertion. Only stored keys get a
  // section, not parents that merely have keys below them.
  for (const auto& [lowered, key] : m_keys) {
    out += "\n[" + rootName + (key.path.empty() ? "" : "\\" + key.path) + "]\n";
    for (const auto& [ln, v] : key.values) {
      out += v.name.empty() ? std::string("@") : quote(v.name);
      out += '=';
      const auto& d = v.value.data;
      // A dword whose data is not four bytes long falls through to the hex(N) form, which keeps
      // its bytes as they are.
      if (v.value.type == static_cast<uint32_t>(ValueType::dword) && d.size() == 4) {
        char b[16];
        // d[3] is widened to unsigned first: as an int, a byte of 0x80 or more would be shifted
        // into the sign bit.
        std::snprintf(b, sizeof b, "dword:%08x",
                      static_cast<unsigned>(d[0] | d[1] << 8 | d[2] << 16 | uint32_t(d[3]) << 24));
        out += b;
      } else if (v.value.type == static_cast<uint32_t>(ValueType::string) && printable(d)) {
        out += quote(std::string(d.begin(), d.end()));
      } else if (v.value.type == static_cast<uint32_t>(ValueType::binary)) {
        out += "hex:" + hexBytes(d.data(), d.size());
      } else {
        std::vector<uint8_t> bytes = d;
        // parse removes one trailing zero from hex(1), so one is added here: data 61 00 is written
        // as 61,00,00 and comes back as 61 00.
        if (v.value.type == static_cast<uint32_t>(ValueType::string)) bytes.push_back(0);
        char b[24];
        std::snprintf(b, sizeof b, "hex(%x):", static_cast<unsigned>(v.value.type));
        out += b + hexBytes(bytes.data(), bytes.size());
      }
      out += '\n';
    }
  }
  return out;
}

}  // namespace zel::platform::detail
