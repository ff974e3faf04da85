/*
 * Types the terms of a polymer against the terms of a source AMBER topology. Each source term is
 * indexed under two canonical signatures, one of name:type labels and one of types alone; polymer
 * bonds are taken as given, while angles, proper dihedrals and impropers are enumerated from the
 * polymer's bond graph. Every polymer term is looked up by its label signature first and by its
 * type signature second. The canonical signature functions make lookups independent of the
 * direction in which a term's atoms are written. The first polymer term that finds no typing ends
 * the whole assignment with an invalid-configuration error naming its labels.
 */
#include "vorn-build/src/polymer/term_assignment.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "support/src/text.hpp"

namespace vorn_build::polymer {

namespace {

using vorn_pack::Err;
using vorn_structure::io::amber::AmberTopology;

// A missing type index defaults to 1, so a source with fewer type indices than terms types the
// rest as 1.
std::uint64_t type_at(const std::vector<std::uint64_t>& types, std::size_t k) { return k < types.size() ? types[k] : 1; }

// Keeps the first-seen order of type indices; the linear search keeps each value once.
void push_distinct(std::vector<std::uint64_t>& list, std::uint64_t t) {
  if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
}

// Indexes of one term kind by signature: the named index (term labels) and
// the type index (type labels).
template <class Sig>
struct SingleIndex {
  // emplace never overwrites, so the first source term with a label signature decides its type.
  std::map<Sig, std::uint64_t> named;                       // first type index met
  // The flag turns false once a second, different type index arrives under the same type
  // signature, and stays false.
  std::map<Sig, std::pair<bool, std::uint64_t>> by_type;  // consistent?, first type index
  void add(const Sig& named_key, const Sig& type_key, std::uint64_t t) {
    named.emplace(named_key, t);
    auto [it, inserted] = by_type.emplace(type_key, std::make_pair(true, t));
    if (!inserted && it->second.first && it->second.second != t) it->second.first = false;
  }
  // A label match wins even when its type signature is ambiguous; e.g. types 3 and 5 both under
  // (c3, c3) make that type signature unusable, yet a polymer bond whose labels match a source
  // bond still gets that bond's type.
  std::optional<std::uint64_t> find(const Sig& named_key, const Sig& type_key) const {
    if (auto it = named.find(named_key); it != named.end()) return it->second;
    if (auto it = by_type.find(type_key); it != by_type.end() && it->second.first) return it->second.second;
    return std::nullopt;
  }
};

// A source improper: its type index and its four labels in file order.
struct ImproperEntry {
  std::uint64_t type = 1;
  std::array<std::string, 4> pattern;
};

// Entries under one signature are deduplicated by type index alone, so a later entry with the same
// type but another label order is dropped and the first entry's pattern is used.
void add_improper(std::map<ImproperSignature, std::vector<ImproperEntry>>& index, const ImproperSignature& key,
                  ImproperEntry entry) {
  auto& list = index[key];
  for (const auto& e : list)
    if (e.type == entry.type) return;
  list.push_back(std::move(entry));
}

}  // namespace

// Plain string order; e.g. ("O:o", "C:c") becomes ("C:c", "O:o").
PairSignature canonical_pair_signature(const std::string& a, const std::string& b) {
  return b < a ? PairSignature{b, a} : PairSignature{a, b};
}

// The middle label stays in place; only the ends swap, and the lexicographically smaller of
// forward and reversed is kept.
AngleSignature canonical_angle_signature(const std::string& a, const std::string& b, const std::string& c) {
  AngleSignature f{a, b, c}, r{c, b, a};
  return r < f ? r : f;
}

DihedralSignature canonical_dihedral_signature(const std::string& a, const std::string& b, const std::string& c,
                                               const std::string& d) {
  DihedralSignature f{a, b, c, d}, r{d, c, b, a};
  return r < f ? r : f;
}

ImproperSignature canonical_improper_signature(const std::string& a, const std::string& b, const std::string& c,
                                               const std::string& d) {
  // The order of the three outer labels is erased, but the centre is kept apart, so two impropers
  // differing only in centre never share a signature.
  ImproperSignature s{b, {a, c, d}};
  std::sort(s.others.begin(), s.others.end());
  return s;
}

// An index past the end gives "X:X"; a name " C1 " with an empty type gives "C1:C1".
std::string term_label(const std::vector<std::string>& names, const std::vector<std::string>& types, std::uint64_t i) {
  std::string name = i < names.size() ? std::string(vorn_support::trim(names[i])) : std::string();
  if (name.empty()) name = "X";
  std::string type = i < types.size() ? std::string(vorn_support::trim(types[i])) : std::string();
  return name + ":" + (type.empty() ? name : type);
}

std::string type_label(const std::vector<std::string>& types, std::uint64_t i) {
  std::string type = i < types.size() ? std::string(vorn_support::trim(types[i])) : std::string();
  return type.empty() ? std::string("X") : type;
}

vorn_pack::PackError missing_transferred_term_error(const std::string& kind, const std::vector<std::uint64_t>& atoms,
                                         const std::vector<std::string>& atom_names,
                                         const std::vector<std::string>& amber_atom_types) {
  std::string labels;
  for (std::size_t k = 0; k < atoms.size(); ++k) {
    if (k) labels += " - ";
    labels += term_label(atom_names, amber_atom_types, atoms[k]);
  }
  return vorn_pack::PackError::InvalidConfig("source topology does not provide " + kind + " typing for transferred term " +
                                  labels);
}

vorn_pack::PResult<TransferredTermAssignments> rebuild_transferred_term_assignments(
    const AmberTopology& source, const std::vector<std::string>& names, const std::vector<std::string>& types,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& bonds) {
  const auto& sn = source.atom_names;
  const auto& st = source.amber_atom_types;
  // The same label functions serve source and polymer, so signatures built from either topology
  // compare equal when names and types match.
  const auto sl = [&](std::uint64_t i) { return term_label(sn, st, i); };
  const auto stl = [&](std::uint64_t i) { return type_label(st, i); };
  const auto pl = [&](std::uint64_t i) { return term_label(names, types, i); };
  const auto ptl = [&](std::uint64_t i) { return type_label(types, i); };
  const std::size_t n = names.size();

  const std::vector<std::vector<std::uint64_t>> adj = vorn_structure::io::amber::bonded_neighbours(bonds, n);

  TransferredTermAssignments out;

  // Bonds.
  SingleIndex<PairSignature> bond_index;
  for (std::size_t k = 0; k < source.bonds.size(); ++k) {
    const auto [i, j] = source.bonds[k];
    bond_index.add(canonical_pair_signature(sl(i), sl(j)), canonical_pair_signature(stl(i), stl(j)),
                   type_at(source.bond_type_indices, k));
  }
  // Polymer bonds are checked in input order and copied unchanged, so on success out.bonds equals
  // the input list.
  for (const auto& [i, j] : bonds) {
    const auto t = bond_index.find(canonical_pair_signature(pl(i), pl(j)), canonical_pair_signature(ptl(i), ptl(j)));
    if (!t) return Err(missing_transferred_term_error("bond", {i, j}, names, types));
    out.bonds.emplace_back(i, j);
    out.bond_type_indices.push_back(*t);
  }

  // Angles.
  if (!source.angles.empty()) {
    SingleIndex<AngleSignature> angle_index;
    for (std::size_t k = 0; k < source.angles.size(); ++k) {
      const auto& a = source.angles[k];
      angle_index.add(canonical_angle_signature(sl(a[0]), sl(a[1]), sl(a[2])),
                      canonical_angle_signature(stl(a[0]), stl(a[1]), stl(a[2])), type_at(source.angle_type_indices, k));
    }
    // Each unordered neighbour pair of centre c gives one angle: three neighbours give three
    // angles, four give six.
    for (std::uint64_t c = 0; c < n; ++c) {
      const auto& l = adj[c];
      for (std::size_t p = 0; p < l.size(); ++p)
        for (std::size_t q = p + 1; q < l.size(); ++q) {
          const auto a = l[p], b = l[q];
          const auto t = angle_index.find(canonical_angle_signature(pl(a), pl(c), pl(b)),
                                          canonical_angle_signature(ptl(a), ptl(c), ptl(b)));
          if (!t) return Err(missing_transferred_term_error("angle", {a, c, b}, names, types));
          out.angles.push_back({a, c, b});
          out.angle_type_indices.push_back(*t);
        }
    }
  }

  // Proper dihedrals. Both indexes keep each type index once per signature:
  // a signature repeated along the training oligomer types its polymer
  // dihedrals once, and a multi-term dihedral keeps one entry per term.
  if (!source.dihedrals.empty() && !bonds.empty()) {
    std::map<DihedralSignature, std::vector<std::uint64_t>> named, by_type;
    for (std::size_t k = 0; k < source.dihedrals.size(); ++k) {
      const auto& d = source.dihedrals[k];
      const auto t = type_at(source.dihedral_type_indices, k);
      push_distinct(named[canonical_dihedral_signature(sl(d[0]), sl(d[1]), sl(d[2]), sl(d[3]))], t);
      push_distinct(by_type[canonical_dihedral_signature(stl(d[0]), stl(d[1]), stl(d[2]), stl(d[3]))], t);
    }
    std::vector<std::array<std::uint64_t, 4>> candidates;
    // Each listed bond is the middle bond b-c in the direction it is listed; a must differ from c
    // and d from b and a, which drops quadruples closing a three-membered ring. Sorting and unique
    // remove only identical quadruples.
    for (const auto& [b, c] : bonds) {
      if (b >= n || c >= n) continue;
      for (const auto a : adj[b]) {
        if (a == c) continue;
        for (const auto d : adj[c])
          if (d != b && d != a) candidates.push_back({a, b, c, d});
      }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (const auto& q : candidates) {
      const std::vector<std::uint64_t>* list = nullptr;
      if (auto it = named.find(canonical_dihedral_signature(pl(q[0]), pl(q[1]), pl(q[2]), pl(q[3]))); it != named.end())
        list = &it->second;
      else if (auto jt = by_type.find(canonical_dihedral_signature(ptl(q[0]), ptl(q[1]), ptl(q[2]), ptl(q[3])));
               jt != by_type.end())
        list = &jt->second;
      if (!list) return Err(missing_transferred_term_error("dihedral", {q[0], q[1], q[2], q[3]}, names, types));
      // Unlike SingleIndex, no ambiguity check applies: every distinct type under the matched
      // signature is emitted; e.g. a list {4, 9} adds q twice, typed 4 and 9.
      for (const auto t : *list) {
        out.dihedrals.push_back(q);
        out.dihedral_type_indices.push_back(t);
      }
    }
  }

  // Impropers, in AMBER's convention: the centre is the third atom of a
  // source entry. A polymer atom needs impropers where the source has them
  // at an atom of its label (or, failing that, of its type); there every
  // triple of neighbours must be typed.
  if (!source.impropers.empty()) {
    std::map<ImproperSignature, std::vector<ImproperEntry>> named, by_type;
    std::set<std::string> named_centres, type_centres;
    for (std::size_t k = 0; k < source.impropers.size(); ++k) {
      const auto& d = source.impropers[k];
      const auto t = type_at(source.improper_type_indices, k);
      const std::array<std::string, 4> nl{sl(d[0]), sl(d[1]), sl(d[2]), sl(d[3])};
      const std::array<std::string, 4> tl{stl(d[0]), stl(d[1]), stl(d[2]), stl(d[3])};
      // The source's third atom is passed as the centre, which is what makes the third position
      // the centre.
      add_improper(named, canonical_improper_signature(nl[0], nl[2], nl[1], nl[3]), {t, nl});
      add_improper(by_type, canonical_improper_signature(tl[0], tl[2], tl[1], tl[3]), {t, tl});
      // These sets record which labels and types ever act as a centre, so polymer atoms can be
      // told apart when no signature matches.
      named_centres.insert(nl[2]);
      type_centres.insert(tl[2]);
    }
    std::vector<std::array<std::uint64_t, 4>> candidates;  // (x, centre, y, z)
    for (std::uint64_t c = 0; c < n; ++c) {
      const auto& l = adj[c];
      // Atoms with fewer than three neighbours cannot centre an improper; four neighbours give
      // four triples.
      if (l.size() < 3) continue;
      for (std::size_t p = 0; p < l.size(); ++p)
        for (std::size_t q = p + 1; q < l.size(); ++q)
          for (std::size_t r = q + 1; r < l.size(); ++r) candidates.push_back({l[p], c, l[q], l[r]});
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (const auto& cand : candidates) {
      const std::uint64_t c = cand[1];
      const std::array<std::uint64_t, 3> outer{cand[0], cand[2], cand[3]};
      const std::vector<ImproperEntry>* entries = nullptr;
      bool by_name = true;
      if (auto it = named.find(canonical_improper_signature(pl(outer[0]), pl(c), pl(outer[1]), pl(outer[2])));
          it != named.end()) {
        entries = &it->second;
      } else if (auto jt = by_type.find(canonical_improper_signature(ptl(outer[0]), ptl(c), ptl(outer[1]), ptl(outer[2])));
                 jt != by_type.end()) {
        entries = &jt->second;
        by_name = false;
      }
      // With no matching signature, the candidate fails only when its centre's label or type
      // centres some source improper; otherwise it is skipped silently.
      if (!entries) {
        if (named_centres.count(pl(c)) || type_centres.count(ptl(c)))
          return Err(missing_transferred_term_error("improper", {cand[0], cand[1], cand[2], cand[3]}, names, types));
        continue;
      }
      for (const auto& e : *entries) {
        // Outer atoms in the order of the source entry's labels; atoms of
        // equal labels keep ascending index order.
        std::array<bool, 3> used{false, false, false};
        std::array<std::uint64_t, 4> quad{0, 0, c, 0};
        // Slots 0, 1 and 3 are filled from the entry's pattern and slot 2 holds the centre; labels
        // are compared by name when the match came from the named index and by type otherwise.
        // Since the signature matched, the outer labels equal the pattern's three as a multiset,
        // so each slot finds an unused atom.
        for (const int slot : {0, 1, 3}) {
          for (int k = 0; k < 3; ++k) {
            if (used[k] || (by_name ? pl(outer[k]) : ptl(outer[k])) != e.pattern[slot]) continue;
            used[k] = true;
            quad[slot] = outer[k];
            break;
          }
        }
        out.impropers.push_back(quad);
        out.improper_type_indices.push_back(e.type);
      }
    }
  }
  return out;
}

}  // namespace vorn_build::polymer
