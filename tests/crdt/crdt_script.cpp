// Runs an op script against the live document and prints what the browser
// twin must agree with, for the cross-language tests (twin.test.mjs).
//
// The script is a JSON array of steps, each an object with "op":
//   new {doc, agent} | markdown {doc, text} | splice {doc, pos, del, text}
//   mark / unmark {doc, kind: {type, target?, alias?}, start, end}
//   fork {doc, to, agent} | remember {doc, as} | fork_at {doc, to, agent, version}
//   merge {doc, from} | decode {doc, to} | load {to, hex} | dump {doc}
// Every dump prints {"step", "doc", "text", "markdown", "spans", "blob"} (blob
// in lower-case hex) on a line; a failing step prints {"step", "error"}.
// Usage: crdt_script <script.json>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/json/json.hpp"
#include "crdt/document.hpp"

namespace crdt = skav::crdt;
namespace json = skav::json;

namespace {

// Writes the high four bits of each byte first, so 0xc3 becomes "c3". The loop variable must be
// unsigned: a negative char would give a negative index into the digits.
std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) out += d[c >> 4], out += d[c & 15];
  return out;
}

// Returns a reference into the step itself or to one static empty string, so the result stays
// valid while the script does. A missing key and a value that is not a string both read as empty.
const std::string& str(const json::Value& step, const char* k) {
  static const std::string none;
  const json::Value* v = step.find(k);
  return v && v->is_string() ? v->as_string() : none;
}

// A missing key, or a number not held as U64, such as a negative one, reads as 0.
std::uint64_t num(const json::Value& step, const char* k) {
  const json::Value* v = step.find(k);
  if (!v) return 0;
  return v->kind() == json::Value::Kind::U64 ? v->as_u64() : 0;
}

// Accepts both integer kinds, since the sign of the number may decide which one the JSON value
// holds. Other kinds read as 0.
std::int64_t signed_num(const json::Value& step, const char* k) {
  const json::Value* v = step.find(k);
  if (!v) return 0;
  if (v->kind() == json::Value::Kind::I64) return v->as_i64();
  if (v->kind() == json::Value::Kind::U64) return static_cast<std::int64_t>(v->as_u64());
  return 0;
}

// Links and wikilinks carry data, so they are built before the lookup by name. A missing alias
// stays unset instead of becoming the empty string that str would return. A type that is not
// recognised becomes Bold.
crdt::MarkKind kind_of(const json::Value& k) {
  const std::string& type = str(k, "type");
  if (type == "link") return crdt::MarkKind::link(str(k, "target"));
  if (type == "wikilink") {
    std::optional<std::string> alias;
    if (const auto* a = k.find("alias"); a && a->is_string()) alias = a->as_string();
    return crdt::MarkKind::wikilink(str(k, "target"), alias);
  }
  if (auto m = crdt::MarkKind::from_name(type)) return *m;
  return crdt::MarkKind::of(crdt::MarkKind::Type::Bold);
}

// A scalar that is not a boolean, string or integer is printed as null.
json::Value scalar_value(const crdt::Scalar& s) {
  if (const auto* b = std::get_if<bool>(&s)) return json::Value(*b);
  if (const auto* t = std::get_if<std::string>(&s)) return json::Value(*t);
  if (const auto* i = std::get_if<std::int64_t>(&s)) return json::Value(*i);
  return json::Value(nullptr);
}

}  // namespace

// Exit code 2 means a wrong call or an unusable script. A step that reports an error does not stop
// the run or change the exit code 0, so a caller has to look for "error" lines in the output.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: crdt_script <script.json>\n");
    return 2;
  }
  // The open is not checked here: a missing file gives empty text, which is not valid JSON and
  // ends in the "not a JSON array" message below.
  std::ifstream f(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  auto script = json::from_text<json::Value>(ss.str());
  if (!script || !script->is_array()) {
    std::fprintf(stderr, "crdt_script: the script is not a JSON array\n");
    return 2;
  }
  std::map<std::string, std::unique_ptr<crdt::TextCrdtBackend>> docs;
  std::map<std::string, crdt::DocVersion> versions;
  std::size_t n = 0;
  for (const auto& step : script->as_array()) {
    // Steps are numbered from 0, and each one counts whether or not it prints, so the number
    // matches the index in the script.
    std::size_t at = n++;
    const std::string& op = str(step, "op");
    const std::string& name = str(step, "doc");
    skav::Status st;
    // Looks the document up only when an operation asks for it, and creates an empty one without
    // an agent name if the script never made it.
    auto doc = [&]() -> crdt::TextCrdtBackend& {
      auto& d = docs[name];
      if (!d) d = std::make_unique<crdt::TextCrdtBackend>();
      return *d;
    };
    if (op == "new") {
      docs[name] = std::make_unique<crdt::TextCrdtBackend>(str(step, "agent"));
    } else if (op == "markdown") {
      auto d = crdt::TextCrdtBackend::from_markdown(str(step, "text"));
      // The stored document is replaced only on success; after a failure the earlier one under
      // that name remains.
      if (d) docs[name] = std::move(*d);
      else st = skav::fail(d.error());
    } else if (op == "splice") {
      st = doc().splice_text(num(step, "pos"), signed_num(step, "del"), str(step, "text"));
    } else if (op == "mark" || op == "unmark") {
      const json::Value* k = step.find("kind");
      auto kind = k ? kind_of(*k) : crdt::MarkKind::of(crdt::MarkKind::Type::Bold);
      st = op == "mark" ? doc().add_mark(kind, num(step, "start"), num(step, "end"))
                        : doc().remove_mark(kind, num(step, "start"), num(step, "end"));
    } else if (op == "fork") {
      // The right side is evaluated before the map entry is looked up, so the fork is complete
      // before anything stored under "to" is replaced.
      docs[str(step, "to")] = doc().fork_as(str(step, "agent"));
    } else if (op == "remember") {
      versions[str(step, "as")] = doc().version();
    } else if (op == "fork_at") {
      // A version name that was never remembered gives a default DocVersion, because operator[]
      // creates the entry.
      auto d = doc().fork_at_as(versions[str(step, "version")], str(step, "agent"));
      // release hands the fork's ownership to the map entry. The static_cast is unchecked, so it
      // relies on the fork really being a TextCrdtBackend.
      if (d) docs[str(step, "to")].reset(static_cast<crdt::TextCrdtBackend*>(d->release()));
      else st = skav::fail(d.error());
    } else if (op == "merge") {
      auto it = docs.find(str(step, "from"));
      // A source name that is not known is skipped without an error line, and no document is
      // created for it.
      if (it != docs.end()) st = doc().merge(*it->second);
    } else if (op == "decode") {
      // Sends the document through its encoded bytes and stores the copy under "to", so a later
      // dump can compare both sides of the round trip.
      auto d = crdt::TextCrdtBackend::from_framed(*doc().encode());
      if (d) docs[str(step, "to")] = std::move(*d);
      else st = skav::fail(d.error());
    } else if (op == "load") {
      std::string bytes;
      const std::string& h = str(step, "hex");
      // Takes two digits per byte. The bound i + 1 skips an odd last digit, so "abc" gives the
      // single byte 0xab, and it holds for an empty string too.
      for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
      auto d = crdt::TextCrdtBackend::from_framed(bytes);
      if (d) docs[str(step, "to")] = std::move(*d);
      else st = skav::fail(d.error());
    } else if (op == "dump") {
      auto& d = doc();
      json::Value::Object o;
      o["step"] = json::Value(at);
      o["doc"] = json::Value(name);
      o["text"] = json::Value(d.text());
      o["markdown"] = json::Value(d.to_markdown());
      json::Value::Array spans;
      for (const auto& s : d.marks()) {
        json::Value::Object so;
        so["name"] = json::Value(s.name);
        so["value"] = scalar_value(s.value);
        so["start"] = json::Value(s.start);
        so["end"] = json::Value(s.end);
        spans.emplace_back(std::move(so));
      }
      o["spans"] = json::Value(std::move(spans));
      // The encoded document is raw bytes, which a JSON string cannot carry as they are, so it is
      // printed as hex.
      o["blob"] = json::Value(hex(*d.encode()));
      // Compact JSON keeps each result on one line, so the output can be split at newlines.
      std::printf("%s\n", json::to_compact(json::Value(std::move(o)))->c_str());
    }
    // Reached after every operation; st turns into a failure only where an operation reported one,
    // and the line carries the number of that step.
    if (!st) {
      json::Value::Object o;
      o["step"] = json::Value(at);
      o["error"] = json::Value(st.error().message());
      std::printf("%s\n", json::to_compact(json::Value(std::move(o)))->c_str());
    }
  }
  return 0;
}
