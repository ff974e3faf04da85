/*
 * Maps the chemistry records (custom ions and salts, neutralisation, salt and ion requests, the
 * resolve request and the ion and salt registry files) to JSON through record descriptors, and
 * reads the top-level ones from a complete text. Each json_record builds its descriptor once and
 * returns that one instance on every later call. The neutralisation field accepts either a boolean
 * or a configuration object, so it has its own codec. read_whole_text publishes the text it is
 * reading in a thread-local slot, which lets that codec parse the configuration form again from
 * its own slice of the original text instead of from a buffered value tree.
 */
#include "vorn-pack/src/agent/records_chemistry.hpp"

namespace vorn_pack::agent {

using vorn_json::kDefault;
using vorn_json::kSkipIfAbsent;
using vorn_json::MapOf;
using vorn_json::Opt;
using vorn_json::RecordBuilder;
using vorn_json::RecordDesc;
using vorn_json::Status;
using vorn_json::Tag;
using vorn_json::Usize;
using vorn_json::Value;

std::string default_tip3p() { return "tip3p"; }

// ---------------------------------------------------------------- species

const RecordDesc<CustomIonSpeciesRequest>& json_record(Tag<CustomIonSpeciesRequest>) {
  // A function-local static, so the builder runs once on the first call and C++ guarantees that
  // initialisation is thread-safe. Of these fields, only "aliases" carries kDefault.
  static const auto d = RecordBuilder<CustomIonSpeciesRequest>("CustomIonSpeciesRequest")
                            .field("species", &CustomIonSpeciesRequest::species)
                            .field("aliases", &CustomIonSpeciesRequest::aliases, kDefault)
                            .field("template", &CustomIonSpeciesRequest::template_)
                            .field("formula_symbol", &CustomIonSpeciesRequest::formula_symbol)
                            .field("charge_e", &CustomIonSpeciesRequest::charge_e)
                            .field("mass_amu", &CustomIonSpeciesRequest::mass_amu)
                            .build();
  return d;
}

const RecordDesc<CustomSaltRequest>& json_record(Tag<CustomSaltRequest>) {
  static const auto d = RecordBuilder<CustomSaltRequest>("CustomSaltRequest")
                            .field("name", &CustomSaltRequest::name)
                            .field("aliases", &CustomSaltRequest::aliases, kDefault)
                            .field("formula", &CustomSaltRequest::formula, kDefault)
                            .field<MapOf<Usize>>("species", &CustomSaltRequest::species)
                            .build();
  return d;
}

const RecordDesc<CustomChemistryCatalogRequest>& json_record(Tag<CustomChemistryCatalogRequest>) {
  static const auto d = RecordBuilder<CustomChemistryCatalogRequest>("CustomChemistryCatalogRequest")
                            .field("ions", &CustomChemistryCatalogRequest::ions, kDefault)
                            .field("salts", &CustomChemistryCatalogRequest::salts, kDefault)
                            .build();
  return d;
}

// ---------------------------------------------------------------- neutralisation

const RecordDesc<NeutralizeConfig>& json_record(Tag<NeutralizeConfig>) {
  static const auto d = RecordBuilder<NeutralizeConfig>("NeutralizeConfig")
                            .field("enabled", &NeutralizeConfig::enabled, kDefault)
                            .field("with", &NeutralizeConfig::with, kDefault)
                            .build();
  return d;
}

namespace {

// The text being read by one of this file's text readers, so that the
// configuration form of a neutralisation request can be read again from its
// own text (a value tree would hide a key given twice).
struct TextInRead {
  const vorn_json::TextSource* source = nullptr;
  std::string_view text;
};
// thread_local, so reads running on different threads each see only their own text.
thread_local TextInRead g_text_in_read;

class TextInReadScope {
 public:
  // Saves whatever was published before and restores it on destruction, so a nested read and an
  // early return through an error both leave the outer read's state as it was.
  TextInReadScope(const vorn_json::TextSource* src, std::string_view text) : saved_(g_text_in_read) {
    g_text_in_read = TextInRead{src, text};
  }
  ~TextInReadScope() { g_text_in_read = saved_; }
  // Copying is deleted so that exactly one restore happens per scope.
  TextInReadScope(const TextInReadScope&) = delete;
  TextInReadScope& operator=(const TextInReadScope&) = delete;

 private:
  TextInRead saved_;
};

// The single message that replaces every failure of the configuration form, whatever its real
// cause.
constexpr std::string_view kNoNeutralizeVariant = "data did not match any variant of untagged enum NeutralizeRequest";

template <class T>
vorn_json::Result<T> read_whole_text(std::string_view text) {
  // Reads one whole T and publishes this source and its text for the duration of the read, so a
  // NeutralizeRequest inside it can find its own slice.
  vorn_json::TextSource src(text);
  TextInReadScope scope(&src, text);
  T out{};
  Status st = vorn_json::DefaultCodec<T>::read(src, out);
  // Called only after a successful read, so any failure from finish is what makes a value with
  // more text after it fail.
  if (st.ok()) st = src.finish();
  if (!st.ok()) return vorn_json::Err(std::move(st).error());
  return out;
}

}  // namespace

Status NeutralizeRequestCodec::read(vorn_json::Source& s, NeutralizeRequest& v) {
  const auto* text = dynamic_cast<const vorn_json::TextSource*>(&s);
  // The slice re-read is possible only when this source is the exact TextSource that
  // read_whole_text published; any other source, such as a value source, takes the buffered path.
  const bool own_text = text != nullptr && text == g_text_in_read.source;
  // The offset before the value is read; together with the offset after it, this bounds the
  // value's text.
  const std::size_t start = own_text ? text->offset() : 0;
  // The value is taken whole first; its own syntax errors pass unchanged.
  Value buffered;
  // Reads the value whole first, which both decides between the two variants and moves the offset
  // past the value.
  if (auto st = s.read_any(buffered); !st.ok()) return st;
  if (buffered.is_bool()) {
    v = buffered.as_bool();
    return {};
  }
  NeutralizeConfig cfg;
  Status st;
  // Checks that the end offset lies within the published text and does not come before the start,
  // so the substr below stays in range.
  if (own_text && text->offset() <= g_text_in_read.text.size() && start <= text->offset()) {
    // Parses the configuration again from its raw text, so the record reader sees every key as
    // written, including one given twice, which the buffered tree would collapse.
    vorn_json::TextSource again(g_text_in_read.text.substr(start, text->offset() - start));
    st = vorn_json::Rec<NeutralizeConfig>::read(again, cfg);
  } else {
    // Falls back to the buffered tree when this is not the published text source, so a repeated
    // key is no longer visible here.
    vorn_json::ValueSource again(buffered, vorn_json::ValueFlavour::Buffered, {}, false);
    st = vorn_json::Rec<NeutralizeConfig>::read(again, cfg);
  }
  // Any error from the configuration read, such as a wrong type or a bad field, is discarded and
  // reported at this source's position as kNoNeutralizeVariant.
  if (!st.ok()) return s.fix(vorn_json::Err(s.fail(std::string(kNoNeutralizeVariant))));
  v = std::move(cfg);
  return {};
}

// Writes the variant in the form it holds: a bare boolean, or the configuration object.
void NeutralizeRequestCodec::write(vorn_json::Writer& w, const NeutralizeRequest& v) {
  if (const bool* b = std::get_if<bool>(&v)) w.boolean(*b);
  else vorn_json::Rec<NeutralizeConfig>::write(w, std::get<NeutralizeConfig>(v));
}

Value NeutralizeRequestCodec::to_value(const NeutralizeRequest& v) {
  if (const bool* b = std::get_if<bool>(&v)) return Value(*b);
  return vorn_json::Rec<NeutralizeConfig>::to_value(std::get<NeutralizeConfig>(v));
}

Value NeutralizeRequestCodec::schema(vorn_json::SchemaContext& ctx) {
  return ctx.ref("NeutralizeRequest", [](vorn_json::SchemaContext& c) {
    // The schema offers both forms through anyOf and is registered once under the reference name
    // "NeutralizeRequest".
    vorn_json::Array alts{vorn_json::schema::type("boolean"), vorn_json::Rec<NeutralizeConfig>::schema(c)};
    Value s = Value::object();
    s["anyOf"] = Value(std::move(alts));
    return s;
  });
}

// ---------------------------------------------------------------- salt and ions

const RecordDesc<SaltRequest>& json_record(Tag<SaltRequest>) {
  static const auto d = RecordBuilder<SaltRequest>("SaltRequest")
                            .field("name", &SaltRequest::name, kDefault)
                            .field("formula", &SaltRequest::formula, kDefault)
                            .field<Opt<MapOf<Usize>>>("species", &SaltRequest::species, kDefault)
                            .field("molar", &SaltRequest::molar, kDefault)
                            .build();
  return d;
}

const RecordDesc<IonRequest>& json_record(Tag<IonRequest>) {
  static const auto d = RecordBuilder<IonRequest>("IonRequest")
                            .field("neutralize", &IonRequest::neutralize, kDefault)
                            .field("salt", &IonRequest::salt, kDefault)
                            .field("catalog", &IonRequest::catalog, kDefault)
                            .field("salt_molar", &IonRequest::salt_molar, kDefault | kSkipIfAbsent)
                            .field("cation", &IonRequest::cation, kDefault | kSkipIfAbsent)
                            .field("anion", &IonRequest::anion, kDefault | kSkipIfAbsent)
                            .build();
  return d;
}

Status IonRequestCodec::read(vorn_json::Source& s, IonRequest& v) { return vorn_json::Rec<IonRequest>::read(s, v); }

void IonRequestCodec::write(vorn_json::Writer& w, const IonRequest& v) { vorn_json::Rec<IonRequest>::write(w, v); }

Value IonRequestCodec::to_value(const IonRequest& v) { return vorn_json::Rec<IonRequest>::to_value(v); }

Value IonRequestCodec::schema(vorn_json::SchemaContext& ctx) {
  return ctx.ref("IonRequest", [](vorn_json::SchemaContext& c) {
    Value s = vorn_json::record_schema(c, vorn_json::record_of<IonRequest>());
    vorn_json::Object& props = s["properties"].as_object();
    // Removes those three keys from the advertised "properties", so the schema does not show them
    // even though the reader accepts them.
    for (const char* legacy : {"salt_molar", "cation", "anion"}) props.erase(legacy);
    return s;
  });
}

// ---------------------------------------------------------------- resolve request

const RecordDesc<ChemistryResolveRequest>& json_record(Tag<ChemistryResolveRequest>) {
  static const auto d =
      RecordBuilder<ChemistryResolveRequest>("ChemistryResolveRequest")
          .field("box_size_angstrom", &ChemistryResolveRequest::box_size_angstrom)
          .field("solvent_model", &ChemistryResolveRequest::solvent_model, kDefault)
          .field("salt", &ChemistryResolveRequest::salt, kDefault)
          .field("water_count", &ChemistryResolveRequest::water_count, kDefault)
          .field("occupied_volume_angstrom3", &ChemistryResolveRequest::occupied_volume_angstrom3, kDefault)
          .field("catalog", &ChemistryResolveRequest::catalog, kDefault)
          .field("neutralize", &ChemistryResolveRequest::neutralize, kDefault)
          .field("solute_net_charge_e", &ChemistryResolveRequest::solute_net_charge_e, kDefault)
          .build();
  return d;
}

// ---------------------------------------------------------------- registry files

const RecordDesc<IonRegistryEntry>& json_record(Tag<IonRegistryEntry>) {
  static const auto d = RecordBuilder<IonRegistryEntry>("IonRegistryEntry")
                            .field("species", &IonRegistryEntry::species)
                            .field("aliases", &IonRegistryEntry::aliases, kDefault)
                            .field("template", &IonRegistryEntry::template_)
                            .field("formula_symbol", &IonRegistryEntry::formula_symbol)
                            .field("charge_e", &IonRegistryEntry::charge_e)
                            .field("mass_amu", &IonRegistryEntry::mass_amu)
                            .field("topology_kind", &IonRegistryEntry::topology_kind, kDefault)
                            .field("atom_count", &IonRegistryEntry::atom_count, kDefault)
                            .build();
  return d;
}

const RecordDesc<IonRegistryFile>& json_record(Tag<IonRegistryFile>) {
  // Holds the registry's entries under "ions", with no flag on that field; the salt registry uses
  // "salts" the same way.
  static const auto d = RecordBuilder<IonRegistryFile>("IonRegistryFile").field("ions", &IonRegistryFile::ions).build();
  return d;
}

const RecordDesc<SaltRegistryEntry>& json_record(Tag<SaltRegistryEntry>) {
  static const auto d = RecordBuilder<SaltRegistryEntry>("SaltRegistryEntry")
                            .field("name", &SaltRegistryEntry::name)
                            .field("aliases", &SaltRegistryEntry::aliases, kDefault)
                            .field("formula", &SaltRegistryEntry::formula)
                            .field<MapOf<Usize>>("species", &SaltRegistryEntry::species)
                            .build();
  return d;
}

const RecordDesc<SaltRegistryFile>& json_record(Tag<SaltRegistryFile>) {
  static const auto d =
      RecordBuilder<SaltRegistryFile>("SaltRegistryFile").field("salts", &SaltRegistryFile::salts).build();
  return d;
}

// ---------------------------------------------------------------- text readers

vorn_json::Result<ChemistryResolveRequest> read_chemistry_resolve_request(std::string_view text) {
  // Each text reader parses one complete document; a syntax error, a field error or trailing text
  // comes back as the Err of the result.
  return read_whole_text<ChemistryResolveRequest>(text);
}

vorn_json::Result<IonRegistryFile> read_ion_registry_file(std::string_view text) {
  return read_whole_text<IonRegistryFile>(text);
}

vorn_json::Result<SaltRegistryFile> read_salt_registry_file(std::string_view text) {
  return read_whole_text<SaltRegistryFile>(text);
}

}  // namespace vorn_pack::agent
