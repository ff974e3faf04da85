// vorn_md_agent_suggest_analyses: ranks the catalog's analyses against a
// free-text goal with a fixed lexical scorer (phrases, names, aliases, tags,
// description words, keywords, field names, output kinds). No state, no
// randomness: the same goal always gives the same document. Every weight is a
// multiple of 0.5, so scores are exact sums and ties compare equal.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/src/value.hpp"
#include "support/src/text.hpp"
#include "vorn-py/src/agent_contract/catalog.hpp"
#include "vorn-py/src/agent_contract/contract.hpp"
#include "vorn-py/src/binding/define.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/values.hpp"

namespace vorn_py {

using vorn_json::Value;

namespace {

// An analysis, matched against a contract's name or aliases by names(), and the score it gets when
// the phrase appears in the lowered goal.
struct PhraseEntry {
  std::string_view analysis;
  double weight;
};
// One phrase can credit several analyses: "diffusion coefficient" adds 11 to diffusion and 8 to
// msd.
struct Phrase {
  std::string_view text;
  std::vector<PhraseEntry> entries;
};

// In table order: the order of the reasons follows it.
const std::vector<Phrase>& phrase_table() {
  // Phrases are plain substrings, so a goal containing "hydrogen bonds" also contains "hydrogen
  // bond" and hbond gets 24. The two identical reasons are merged later by join_distinct.
  static const std::vector<Phrase> t = {
      {"radius of gyration", {{"rg", 12}}},
      {"secondary structure", {{"dssp", 12}}},
      {"mean square displacement", {{"msd", 12}}},
      {"diffusion coefficient", {{"diffusion", 11}, {"msd", 8}}},
      {"pair distribution", {{"rdf", 11}}},
      {"radial distribution", {{"rdf", 11}}},
      {"hydrogen bond", {{"hbond", 12}}},
      {"hydrogen bonds", {{"hbond", 12}}},
      {"free volume", {{"free_volume", 12}, {"bondi_ffv", 9}}},
      {"fractional free volume", {{"bondi_ffv", 13}}},
      {"water shell", {{"watershell", 12}}},
      {"solvation shell", {{"watershell", 12}}},
      {"count water", {{"water_count", 12}}},
      {"count waters", {{"water_count", 12}}},
      {"water count", {{"water_count", 12}}},
      {"molecular docking", {{"docking", 12}}},
      {"binding pose", {{"docking", 12}}},
      {"ligand contacts", {{"docking", 12}}},
  };
  return t;
}

using AnalysisList = std::vector<std::string_view>;

// Goal word -> analyses, each list in order.
const std::map<std::string_view, AnalysisList>& keyword_table() {
  // Built once, on first use, by an immediately invoked lambda. Every word in a row maps to the
  // same list of analyses.
  static const std::map<std::string_view, AnalysisList> t = [] {
    const std::vector<std::pair<std::vector<std::string_view>, AnalysisList>> rows = {
        {{"radius", "size", "gyration", "compactness"}, {"rg"}},
        {{"motion"}, {"msd", "diffusion"}},
        {{"charge"}, {"dipole_alignment", "conductivity"}},
        {{"dipole", "polarization"}, {"dipole_alignment"}},
        {{"radial", "pair"}, {"rdf"}},
        {{"water", "waters"}, {"water_count", "watershell", "rdf"}},
        {{"volume"}, {"free_volume", "bondi_ffv", "volmap"}},
        {{"energy"}, {"equipartition", "gist"}},
        {{"ligand", "docking", "binding", "dock", "pose", "receptor"}, {"docking"}},
        {{"rmsd"}, {"rmsd"}},
        {{"backbone"}, {"dssp", "rmsd"}},
        {{"dihedral"}, {"jcoupling", "tordiff"}},
        {{"torsion"}, {"tordiff", "jcoupling"}},
        {{"dielectric", "permittivity"}, {"dielectric"}},
        {{"electrostatic"}, {"dielectric", "dipole_alignment", "conductivity"}},
        {{"alignment"}, {"rmsd", "dipole_alignment"}},
        {{"structure"}, {"rmsd", "dssp", "native_contacts"}},
        {{"secondary"}, {"dssp"}},
        {{"diffusion"}, {"diffusion", "msd"}},
        {{"transport"}, {"diffusion", "msd", "conductivity"}},
        {{"solvation"}, {"watershell", "free_volume", "gist"}},
        {{"hydration", "shell"}, {"watershell"}},
        {{"contact"}, {"native_contacts", "hbond"}},
        {{"density"}, {"density", "volmap"}},
        {{"profile"}, {"density", "rdf"}},
        {{"spatial"}, {"water_count", "free_volume", "volmap"}},
        {{"kinetic"}, {"equipartition"}},
        {{"cluster"}, {"ion_pair_correlation"}},
        {{"protein"}, {"dssp", "rmsd", "rg", "native_contacts"}},
        {{"polymer"},
         {"free_volume", "bondi_ffv", "rg", "chain_rg", "contour_length", "end_to_end", "persistence_length"}},
        {{"correlation"}, {"rdf", "ion_pair_correlation", "rotacf"}},
        {{"temperature"}, {"conductivity", "dielectric", "equipartition"}},
        {{"displacement"}, {"msd"}},
        {{"conductivity"}, {"conductivity"}},
        {{"distribution"}, {"rdf", "bond_length_distribution", "bond_angle_distribution"}},
        {{"grid", "map"}, {"volmap", "free_volume", "gist"}},
        {{"free", "void"}, {"free_volume", "bondi_ffv"}},
        {{"neighbor"}, {"rdf", "native_contacts"}},
        {{"hydrogen"}, {"hbond"}},
        {{"ffv", "bondi"}, {"bondi_ffv"}},
    };
    std::map<std::string_view, AnalysisList> m;
    // emplace leaves an existing key untouched, so a word listed in two rows would keep the first
    // row's list.
    for (const auto& [words, list] : rows)
      for (std::string_view w : words) m.emplace(w, list);
    return m;
  }();
  return t;
}

// Goal words that never count toward the description score. They still count for keywords and
// substrings.
constexpr std::string_view kStopWords[] = {"find",    "over",     "show",     "time",      "want",     "count",
                                           "track",   "around",   "series",   "analyze",   "compute",  "measure",
                                           "analysis", "function", "calculate", "determine", "interface"};
// A tag in this list scores 1 instead of 3.
constexpr std::string_view kGenericTags[] = {"dynamic", "polymer",   "protein",   "solvent",
                                             "spatial", "transport", "structural"};
// Terms that open the docking gate.
constexpr std::string_view kDockingTerms[] = {"binding", "dock", "docking", "ligand", "pose", "receptor"};

template <size_t N>
bool among(const std::string_view (&set)[N], std::string_view s) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string dashes_to_underscores(std::string s) {
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

// Phrase and keyword tables may name an analysis by its name or by any of its aliases.
bool names(const VornMdAnalysisContract& a, std::string_view entry) {
  return entry == a.name || std::find(a.aliases.begin(), a.aliases.end(), entry) != a.aliases.end();
}

struct Candidate {
  std::string name;
  double score = 0.0;
  std::vector<std::string> reasons;
};

// Only ASCII letters, digits and underscore are word characters; dashes, spaces and punctuation
// split words.
bool word_char(unsigned char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Returns each word of the text, plus a singular form for words of five or more characters.
// "trajectories" also gives "trajectory", "waters" gives "water", and "ions" stays as it is. The
// text is not lowercased here, so callers pass lowered text.
std::set<std::string> vorn_md_expand_goal_words(std::string_view text) {
  // Bytes of multi-byte UTF-8 characters are all >= 0x80, never word
  // characters, so walking bytes splits exactly where characters would.
  std::set<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    if (!word_char(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && word_char(static_cast<unsigned char>(text[j]))) ++j;
    std::string run(text.substr(i, j - i));
    if (run.size() >= 5) {
      if (run.ends_with("ies")) words.insert(run.substr(0, run.size() - 3) + "y");
      else if (run.ends_with("s")) words.insert(run.substr(0, run.size() - 1));
    }
    words.insert(std::move(run));
    i = j;
  }
  return words;
}

namespace {

// Each rule adds its weight to the score and appends a reason. For the goal "radius of gyration",
// the phrase gives 12 to an analysis named rg, and the keywords "radius" and "gyration" add 4
// each, for at least 20.
Candidate score_analysis(const VornMdAnalysisContract& a, const std::string& goal,
                         const std::set<std::string>& goal_words) {
  Candidate c{a.name, 0.0, {}};
  auto add = [&c](double w, std::string reason) {
    c.score += w;
    c.reasons.push_back(std::move(reason));
  };

  for (const auto& phrase : phrase_table()) {
    if (!contains(goal, phrase.text)) continue;
    for (const auto& e : phrase.entries)
      if (names(a, e.analysis)) add(e.weight, "phrase match: " + std::string(phrase.text));
  }
  // A substring test, so a short name also matches inside a longer word of the goal.
  if (contains(goal, a.name)) add(10, "name match: " + a.name);
  for (const auto& alias : a.aliases)
    if (contains(goal, alias) || contains(goal, dashes_to_underscores(alias))) add(8, "alias match: " + alias);
  for (const auto& tag : a.tags)
    if (contains(goal, tag)) add(among(kGenericTags, tag) ? 1 : 3, "tag match: " + tag);

  const std::set<std::string> description_words =
      vorn_md_expand_goal_words(vorn_support::to_ascii_lower(a.description));
  // Each distinct goal word of four or more characters that is not a stop word and appears among
  // the description's words adds 1.5. Three shared words add 4.5, but they yield only one reason.
  int described = 0;
  for (const auto& w : goal_words)
    if (w.size() >= 4 && !among(kStopWords, w) && description_words.contains(w)) {
      c.score += 1.5;
      ++described;
    }
  if (described > 0) c.reasons.push_back("description match");

  const auto& keywords = keyword_table();
  // goal_words is a set, so a repeated word counts once. "waters" expands to both "water" and
  // "waters", and both are keys, so water_count gets 4 twice.
  for (const auto& w : goal_words) {
    auto it = keywords.find(w);
    if (it == keywords.end()) continue;
    for (std::string_view entry : it->second)
      if (names(a, entry)) add(4, "keyword match: " + w);
  }
  // Field names and output kinds are also plain substrings of the goal, worth 2 each.
  for (const auto& [field, spec] : a.fields)
    if (contains(goal, field)) add(2, "field match: " + field);
  for (const auto& out : a.outputs)
    if (contains(goal, out.kind)) add(2, "output kind: " + out.kind);
  return c;
}

// Docking is scored only if the goal contains one of the terms as a substring, e.g. "docked"
// passes through "dock". Otherwise it is left out even when other rules would match.
bool docking_gate_open(const std::string& goal, const std::set<std::string>& goal_words) {
  if (contains(goal, "binding")) return true;
  for (std::string_view term : kDockingTerms)
    if (contains(goal, term) || goal_words.contains(std::string(term))) return true;
  return false;
}

// Keeps the first occurrence of each reason, in order. The views in seen point into reasons, which
// outlives them.
std::string join_distinct(const std::vector<std::string>& reasons) {
  std::vector<std::string_view> seen;
  std::string out;
  for (const auto& r : reasons) {
    if (std::find(seen.begin(), seen.end(), r) != seen.end()) continue;
    seen.push_back(r);
    if (!out.empty()) out += ", ";
    out += r;
  }
  return out;
}

}  // namespace

// Lowercases and splits the goal once, scores every catalog analysis, and keeps only positive
// scores. It then sorts, cuts the list to top_n, and lists each candidate's required fields that
// are not in provided_fields.
Value vorn_md_suggest_analyses_value(std::string_view goal, const std::vector<std::string>& provided_fields,
                                     std::uint64_t top_n) {
  const VornMdContractCatalog& catalog = vorn_md_agent_contract_catalog_static();
  const std::string lowered = vorn_support::to_ascii_lower(goal);
  const std::set<std::string> goal_words = vorn_md_expand_goal_words(lowered);

  std::vector<Candidate> candidates;
  for (const auto& a : catalog.analyses) {
    if (a.name == "docking" && !docking_gate_open(lowered, goal_words)) continue;
    Candidate c = score_analysis(a, lowered, goal_words);
    if (c.score > 0.0) candidates.push_back(std::move(c));
  }
  // Scores are exact sums, so equal scores compare equal and the name decides, ascending. This
  // makes the order repeatable.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    return x.score != y.score ? x.score > y.score : x.name < y.name;
  });
  // A top_n of 0 leaves no candidates.
  if (candidates.size() > top_n) candidates.resize(static_cast<size_t>(top_n));

  const std::set<std::string, std::less<>> provided(provided_fields.begin(), provided_fields.end());
  Value list = Value::array();
  for (const auto& c : candidates) {
    Value missing = Value::array();
    // If no contract is found for the name, missing_fields stays an empty array.
    if (auto contract = vorn_md_contract_for_name(c.name))
      for (const auto& f : contract->required_fields)
        if (!provided.contains(f)) missing.push_back(f);
    Value item = Value::object();
    item["missing_fields"] = std::move(missing);
    item["name"] = c.name;
    item["reason"] = join_distinct(c.reasons);
    item["score"] = c.score;
    list.push_back(std::move(item));
  }
  Value doc = Value::object();
  doc["candidates"] = std::move(list);
  // Echoes the goal as given, not lowered.
  doc["goal"] = goal;
  // Counts the whole catalog, including analyses skipped by the gate or scoring zero.
  doc["total_analyses"] = static_cast<std::uint64_t>(catalog.analyses.size());
  return doc;
}

namespace {

using namespace bind;

// Python entry point: provided_fields=None means no fields are provided, and top_n defaults to 5.
struct SuggestAnalyses {
  static constexpr const char* name = "vorn_md_agent_suggest_analyses";
  static constexpr const char* signature = "(goal, provided_fields=None, top_n=5)";
  static const auto& params() {
    static const Params p{Required<std::string>{"goal"}, DefaultNone<std::vector<std::string>>{"provided_fields"},
                          Default<std::uint64_t>{"top_n", 5}};
    return p;
  }
  static PyResult<PyRef> call(std::string& goal, std::optional<std::vector<std::string>>& provided,
                              std::uint64_t top_n) {
    // A static empty vector, so the reference passed on stays valid.
    static const std::vector<std::string> none;
    return json_value_to_py(vorn_md_suggest_analyses_value(goal, provided ? *provided : none, top_n));
  }
};
VORN_PY_REGISTER_FUNCTION(SuggestAnalyses)

}  // namespace

}  // namespace vorn_py
