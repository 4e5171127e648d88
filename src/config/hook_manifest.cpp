/*
 * Loads a hook manifest in full, from file to defaults. load_hook_manifest reads and checks the
 * bytes, and load_hook_manifest_text parses them, splits the top-level keys between the common
 * record and the ecosystem adapter, maps each half and fills in defaults. Without an ecosystem,
 * unknown top-level keys are collected for a warning; with one, they land in the adapter half,
 * whose record rejects them.
 */
#include "config/hook_manifest.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/log.hpp"
#include "base/text/shown.hpp"
#include "base/text/utf8.hpp"
#include "base/toml/reader.hpp"

namespace skav::config {

namespace {

// Must match the fields of ManifestWire. That record denies unknown keys, so a name only in this
// list would be rejected there, while a field missing from it would never reach the record.
// `ecosystem` is left out on purpose of the split: it has to travel with the adapter keys.
constexpr std::array<std::string_view, 13> kWireKeys = {
    "stage",    "mode",   "timeout_ms", "memory_mib", "ast_type", "ast_version", "extension_id",
    "optional", "before", "after",      "ordering",   "select",   "contract"};

// Same order as the alternatives of EcosystemSpecific::fields, because tag() indexes this array
// with the variant's index.
constexpr std::array<std::string_view, 4> kEcosystems = {"pandoc", "mdbook", "remark", "skav-native"};

bool is_wire_key(std::string_view k) {
  for (std::string_view w : kWireKeys) {
    if (w == k) return true;
  }
  return false;
}

// Appends the keys of `t` that record T does not read, after `prefix`.
template <class T>
void note_unread(const toml::Value* t, std::string_view prefix, std::vector<std::string>& out) {
  // An absent or wrongly typed table is passed over here; the later mapping onto ManifestWire
  // deals with it.
  if (!t || !t->is_table()) return;
  // The known keys come from the record's own shape, so a field added there is at once no longer
  // reported as ignored.
  const auto keys = toml_shape(toml::Of<T>{}).keys;
  for (const toml::Entry& e : t->as_table().entries())
    if (std::find(keys.begin(), keys.end(), e.key) == keys.end()) out.push_back(fmt::format("{}{}", prefix, e.key));
}

template <class T>
toml::Result<T> read_free(const toml::Value& v) {
  return toml::from_value<T>(v, toml::MapRules::free_form());
}

}  // namespace

bool F32Codec::read(toml::Mapper& m, const toml::Value& v, std::optional<float>& out) {
  if (v.is_integer()) {
    out = static_cast<float>(v.as_integer());
    return true;
  }
  if (!v.is_float()) return m.invalid_type(v, "f32");
  double d = v.as_float();
  // Converting a finite double outside float's range is undefined in C++, so the infinity is built
  // by hand: 1e39 gives +infinity and -1e39 gives -infinity. NaN and real infinities take the
  // plain cast.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
    out = std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(d < 0 ? -1 : 1));
  } else {
    out = static_cast<float>(d);
  }
  return true;
}

bool MdbookScopeCodec::read(toml::Mapper& m, const toml::Value& v, std::optional<MdbookScope>& out) {
  auto pick = [&](std::string_view name) {
    if (name == "page") {
      out = MdbookScope::Page;
    } else if (name == "vault") {
      out = MdbookScope::Vault;
    } else {
      return m.fail_at(v, fmt::format("unknown variant `{}`, expected `page` or `vault`", name));
    }
    return true;
  };
  if (v.is_string()) return pick(v.as_string());
  // A datetime counts as its text, so it ends in the unknown variant error instead of a type
  // error.
  if (v.is_datetime()) return pick(v.as_datetime().text);
  if (v.is_table()) {
    const toml::Table& t = v.as_table();
    if (t.size() != 1) return m.invalid_value(v, "map with a single key");
    const toml::Entry& e = t.entries().front();
    // The name is checked before its value, so { foo = 1 } reports the unknown variant and { page
    // = 1 } the wrong value. Only an empty table is accepted, as in { page = {} }.
    if (!pick(e.key)) return false;
    if (e.value.is_table() && e.value.as_table().empty()) return true;
    if (e.value.is_table()) return m.fail_at(e.value, "expected empty table");
    return m.fail_at(e.value, fmt::format("expected table, found {}", toml::detail::enum_value_kind(e.value)));
  }
  return m.invalid_type(v, "string or map");
}

toml::Value normalise_free_form(const toml::Value& v) {
  switch (v.kind()) {
    case toml::Kind::Datetime: return toml::Value(v.as_datetime().text);
    case toml::Kind::Array: {
      toml::Array a;
      // The rebuilt array starts fresh, so the array-of-tables mark has to be carried over from
      // the source.
      a.set_of_tables(v.as_array().of_tables());
      for (const toml::Value& item : v.as_array().items()) a.items().push_back(normalise_free_form(item));
      return toml::Value(std::move(a));
    }
    case toml::Kind::Table: {
      toml::Table t(v.as_table().origin());
      for (const toml::Entry* e : v.as_table().sorted_entries()) t.insert(e->key, normalise_free_form(e->value));
      return toml::Value(std::move(t));
    }
    default: return v;
  }
}

toml::Result<ManifestWire> ManifestWire::from_toml_value(const toml::Value& v) { return read_free<ManifestWire>(v); }

// Relies on kEcosystems and the variant listing the ecosystems in the same order.
std::string_view EcosystemSpecific::tag() const { return kEcosystems[fields.index()]; }

toml::Result<EcosystemSpecific> EcosystemSpecific::from_toml_value(const toml::Table& table) {
  // Errors about the tag itself name `ecosystem` as their key, unlike field errors, whose keys
  // `finish` clears.
  auto tag_error = [](std::string message) {
    toml::ReadError e(std::move(message));
    e.set_keys({"ecosystem"});
    return tl::unexpected(std::move(e));
  };
  const toml::Value* tag = table.find("ecosystem");
  std::string name;
  if (tag && tag->is_string()) {
    name = tag->as_string();
  } else if (tag && tag->is_datetime()) {
    name = tag->as_datetime().text;
  } else {
    toml::Mapper m(toml::MapRules::free_form());
    // A missing tag is described as "unit", giving "invalid type: unit, expected variant
    // identifier".
    std::string found = tag ? m.found(*tag) : "unit";
    return tag_error(fmt::format("invalid type: {}, expected variant identifier", found));
  }
  toml::Table rest;
  for (const toml::Entry* e : table.sorted_entries()) {
    // The tag is dropped because the field records deny unknown keys and would reject it. The
    // other values are normalised here, which is what gives remark's `options` its sorted tables
    // and text datetimes.
    if (e->key != "ecosystem") rest.insert(e->key, normalise_free_form(e->value));
  }
  toml::Value fields_value{std::move(rest)};
  auto finish = [](auto r) -> toml::Result<EcosystemSpecific> {
    if (!r) {
      toml::ReadError e = std::move(r.error());
      e.set_keys({});
      return tl::unexpected(std::move(e));
    }
    return EcosystemSpecific{std::move(*r)};
  };
  if (name == "pandoc") return finish(read_free<PandocManifestFields>(fields_value));
  if (name == "mdbook") return finish(read_free<MdbookManifestFields>(fields_value));
  if (name == "remark") return finish(read_free<RemarkManifestFields>(fields_value));
  if (name == "skav-native") return finish(read_free<SkavNativeManifestFields>(fields_value));
  return tag_error(
      fmt::format("unknown variant `{}`, expected one of `pandoc`, `mdbook`, `remark`, `skav-native`", name));
}

std::string ManifestError::display() const {
  return fmt::format("{} hook manifest {}: {}", kind == Kind::Read ? "cannot read" : "failed to parse", path, message);
}

tl::expected<LoadedManifest, std::string> load_hook_manifest_text(std::string_view text) {
  auto table = toml::parse_table(text);
  if (!table) return tl::unexpected(table.error().display());
  toml::Table common;
  std::optional<EcosystemSpecific> eco;
  std::vector<std::string> ignored;
  if (table->contains("ecosystem")) {
    toml::Table adapter;
    // Each entry goes to exactly one half. With `ecosystem`, `stage` and `exec` present, `stage`
    // goes to `common` and the other two to `adapter`.
    for (const toml::Entry& e : table->entries()) {
      (is_wire_key(e.key) ? common : adapter).insert(e.key, e.value);
    }
    // The adapter half is mapped before the common half, so when both are wrong the adapter's
    // error is the one returned.
    auto read = EcosystemSpecific::from_toml_value(adapter);
    if (!read) return tl::unexpected(read.error().display());
    if (const auto* p = std::get_if<PandocManifestFields>(&read->fields)) {
      // The record leaves both keys optional, so the rule that exactly one of them is set is
      // enforced here.
      if (p->exec && p->lua_filter) {
        return tl::unexpected(std::string(
            "pandoc manifest declares both `exec` and `lua_filter`; they are mutually exclusive \u2014 pick one"));
      }
      if (!p->exec && !p->lua_filter) {
        return tl::unexpected(
            std::string("pandoc manifest must declare `exec = \"<filter-binary>\"` or `lua_filter = \"<path>\"`"));
      }
    }
    eco = std::move(*read);
  } else {
    for (const toml::Entry& e : table->entries()) {
      if (is_wire_key(e.key)) common.insert(e.key, e.value);
      else ignored.push_back(e.key);
    }
  }
  // Has to run before `common` is moved into the mapping below. These nested keys are noted with
  // or without an ecosystem.
  note_unread<SelectWire>(common.find("select"), "select.", ignored);
  note_unread<ContractWire>(common.find("contract"), "contract.", ignored);
  auto wire = ManifestWire::from_toml_value(toml::Value(std::move(common)));
  if (!wire) return tl::unexpected(wire.error().display());

  LoadedManifest out;
  out.stage = wire->stage;
  out.mode = wire->mode.value_or(HookMode::OneShot);
  out.timeout_ms = wire->timeout_ms.value_or(100);
  out.memory_mib = wire->memory_mib.value_or(64);
  out.optional = wire->optional.value_or(false);
  out.ast_type = wire->ast_type.value_or(AstType::SkavExt);
  out.ast_version = wire->ast_version;
  out.extension_id = wire->extension_id;
  // With ordering.before = ["a"] and before = ["b"], the result is ["a", "b"]: the table's lists
  // are assigned first and the top-level ones appended.
  if (wire->ordering) {
    out.before = wire->ordering->before;
    out.after = wire->ordering->after;
  }
  out.before.insert(out.before.end(), wire->before.begin(), wire->before.end());
  out.after.insert(out.after.end(), wire->after.begin(), wire->after.end());
  if (wire->select) {
    // Only a written `include` replaces the default pattern, and an empty list does replace it.
    if (wire->select->include) out.include = *wire->select->include;
    out.exclude = wire->select->exclude;
    out.frontmatter_where = wire->select->frontmatter_where;
    out.content_probe = wire->select->content_probe;
    // An absent `require_probe_match` compares unequal to All, so it behaves as Any.
    out.require_all_probes = wire->select->require_probe_match == ProbeMatch::All;
  }
  if (wire->contract) out.contract = *wire->contract;
  out.ecosystem = std::move(eco);
  out.ignored_keys = std::move(ignored);
  return out;
}

tl::expected<std::optional<LoadedManifest>, ManifestError> load_hook_manifest(const std::string& path) {
  auto bytes = fs::read_state_file(path);
  if (!bytes) return tl::unexpected(ManifestError{ManifestError::Kind::Read, path, bytes.error().chain().back()});
  // A missing file is a success holding an empty optional, so callers must test both the result
  // and the optional inside it.
  if (!*bytes) return std::optional<LoadedManifest>();
  if (!text::is_valid_utf8(**bytes)) {
    return tl::unexpected(ManifestError{ManifestError::Kind::Read, path, std::string(text::kNotUtf8)});
  }
  auto m = load_hook_manifest_text(**bytes);
  if (!m) return tl::unexpected(ManifestError{ManifestError::Kind::Parse, path, std::move(m.error())});
  // Ignored keys only cause a warning; the manifest is still returned, with the keys listed in it.
  if (!m->ignored_keys.empty()) {
    std::vector<std::string> keys;
    for (const std::string& k : m->ignored_keys) keys.push_back(fmt::format("`{}`", text::shown(k)));
    log_line(fmt::format("Warning: ignoring unknown keys in hook manifest {}: {}", text::shown(path),
                         fmt::join(keys, ", ")));
  }
  return std::optional<LoadedManifest>(std::move(*m));
}

}  // namespace skav::config
