/*
 * Binds TopologyGraph to the JSON record description and moves the document between memory, text
 * and disk. Writing streams the pretty rendering in chunks into a ".partial" file beside the
 * target. That file is renamed over the target only after every write, flush and close has
 * succeeded. Reading loads the whole file, checks UTF-8, then parses through the record
 * description. The check functions compare a read document with its manifest and coordinate
 * counts. Read and check failures share one code and path through read_error, while write failures
 * carry the write code and path.
 */
#include "vorn-topology-graph/src/graph.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <system_error>

#include "support/src/os_error.hpp"
#include "support/src/unicode.hpp"

namespace vorn_topology_graph {

using vorn_json::kDefault;
using vorn_json::RecordBuilder;
using vorn_json::RecordDesc;
using vorn_json::Tag;
using vorn_support::Err;

std::string default_topology_graph_version() { return "vorn-build.topology-graph.v5"; }

const RecordDesc<TopologyGraph>& json_record(Tag<TopologyGraph>) {
  using G = TopologyGraph;
  // Built on the first call and returned by reference afterwards; each key is bound to the member
  // named beside it, and "version" is accepted as another key for schema_version.
  static const auto d = RecordBuilder<G>("TopologyGraph")
                            .field("schema_version", &G::schema_version, kDefault)
                            .alias("version")
                            .field("request_id", &G::request_id)
                            .field("bundle_id", &G::bundle_id)
                            .field("build_plan", &G::build_plan)
                            .field("atoms", &G::atoms)
                            .field("bonds", &G::bonds)
                            .field("angles", &G::angles)
                            .field("dihedrals", &G::dihedrals)
                            .field("impropers", &G::impropers)
                            .field("exclusions", &G::exclusions)
                            .field("branch_points", &G::branch_points)
                            .field("residue_connections", &G::residue_connections)
                            .field("inter_residue_bonds", &G::inter_residue_bonds)
                            .field("connection_definitions", &G::connection_definitions)
                            .field("nonbonded_typing", &G::nonbonded_typing)
                            .field("residues", &G::residues)
                            .field("sequence", &G::sequence)
                            .field("template_sequence_resnames", &G::template_sequence_resnames)
                            .field("applied_residue_resnames", &G::applied_residue_resnames)
                            .field("motif_instances", &G::motif_instances, kDefault)
                            .field("cycle_basis", &G::cycle_basis, kDefault)
                            .field("open_ports", &G::open_ports, kDefault)
                            .field("port_policies", &G::port_policies, kDefault)
                            .field("applied_caps", &G::applied_caps, kDefault)
                            .field("conformer_edges", &G::conformer_edges, kDefault)
                            .field("alignment_paths", &G::alignment_paths, kDefault)
                            .field("relax_metadata", &G::relax_metadata, kDefault)
                            .field("metadata", &G::metadata, kDefault)
                            .build();
  return d;
}

// The pretty text of the whole document (graph_text.cpp); `flush`, when set,
// receives the text in chunks and empties the buffer it is given.
void append_topology_graph_pretty(std::string& out, const TopologyGraph& graph,
                                  const std::function<void(std::string&)>& flush);

namespace {

GraphError read_error(std::string message) {
  // Only the message varies among read, parse and check failures; code and path are fixed.
  return GraphError{std::string(kGraphReadCode), std::string(kGraphReadPath), std::move(message)};
}

}  // namespace

vorn_json::Value topology_graph_value(const TopologyGraph& graph) { return to_json_value(graph); }

std::string topology_graph_text(const TopologyGraph& graph) {
  // Converting these records cannot fail (values that are not finite become
  // null); only running out of memory could stop it, and then the document
  // is the empty object.
  std::string text;
  try {
    // An empty flush leaves the whole text accumulating in text.
    append_topology_graph_pretty(text, graph, {});
  } catch (const std::bad_alloc&) {
    // Any partial text is discarded, so the result is "{}" plus the newline, never a fragment.
    text = "{}";
  }
  text += '\n';
  return text;
}

GraphStatus write_topology_graph(const std::filesystem::path& path, const TopologyGraph& graph) {
  auto fail = [&](int code) {
    return Err(GraphError{std::string(kGraphWriteCode), std::string(kGraphWritePath),
                          "failed to write topology_graph " + path.string() + ": " +
                              vorn_support::os::error_text(code)});
  };
  // Written beside the target and renamed over it: the file appears whole,
  // and an earlier file stays intact until then.
  std::filesystem::path tmp = path;
  // out/graph.json is written as out/graph.json.partial; being in the same directory, the rename
  // replaces the target in one step on POSIX file systems.
  tmp += ".partial";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return fail(errno);
  int code = 0;
  // Keeps only the first write error, EIO when errno is unset, and clears every chunk even after a
  // failure so the renderer's buffer keeps emptying; later chunks are dropped.
  auto put = [&](std::string& chunk) {
    if (code == 0 && !chunk.empty() && std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size())
      code = errno ? errno : EIO;
    chunk.clear();
  };
  std::string buf;
  try {
    append_topology_graph_pretty(buf, graph, put);
  } catch (const std::bad_alloc&) {
    // As for the text: the empty object in place of a document that could
    // not be made.
    if (code == 0) {
      // Chunks already written are in the file, so it is reopened with "wb" to truncate it before
      // "{}" goes in; put captures f by reference and uses the new handle. After an earlier write
      // error the file is left as is, since it will be removed.
      std::fclose(f);
      f = std::fopen(tmp.c_str(), "wb");
      if (!f) return fail(errno);
    }
    buf = "{}";
  }
  buf += '\n';
  // The last chunk, newline included, goes through put so its error is recorded like the others.
  put(buf);
  // Flush and close errors count only when no earlier error exists, so the first cause is
  // reported; the file is closed either way.
  if (std::fflush(f) != 0 && code == 0) code = errno ? errno : EIO;
  if (std::fclose(f) != 0 && code == 0) code = errno ? errno : EIO;
  if (code != 0) {
    // Removing the partial file leaves the target with its earlier contents.
    std::remove(tmp.c_str());
    return fail(code);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::remove(tmp.c_str());
    return fail(ec.value());
  }
  return {};
}

GraphResult<TopologyGraph> parse_topology_graph(std::string_view text) {
  // The whole text is checked first, so invalid bytes give the read message rather than a parser
  // error.
  if (!vorn_support::unicode::is_valid_utf8(text))
    return Err(read_error("failed to read topology_graph: stream did not contain valid UTF-8"));
  auto r = from_json_text<TopologyGraph>(text);
  if (!r.ok()) return Err(read_error("failed to parse topology_graph: " + r.error().to_string()));
  return std::move(r).value();
}

GraphResult<TopologyGraph> read_topology_graph(const std::filesystem::path& path) {
  auto os_fail = [](int code) {
    return Err(read_error("failed to read topology_graph: " + vorn_support::os::error_text(code)));
  };
  // O_CLOEXEC keeps the descriptor out of child processes started while it is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_fail(errno);
  std::string text;
  struct stat st {};
  // The reservation is only a hint; a non-regular file or failed fstat reads the same way, growing
  // as needed.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    text.reserve(static_cast<std::size_t>(st.st_size));  // the file's own size, grown past if it grows
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    // A read interrupted by a signal is retried; errno is saved before close, which may change it.
    if (errno == EINTR) continue;
    const int code = errno;
    ::close(fd);
    return os_fail(code);
  }
  ::close(fd);
  return parse_topology_graph(text);
}

GraphStatus check_topology_graph_identity(const TopologyGraph& graph, const vorn_json::Value& manifest) {
  // The version text must match exactly, also when the document gave it under "version".
  if (graph.schema_version != default_topology_graph_version())
    return Err(read_error("unsupported topology_graph version '" + graph.schema_version + "'"));
  // A manifest that is not an object, lacks the key or holds a non-string skips the check; e.g.
  // {"request_id": 7} passes any graph.
  if (const vorn_json::Value* id = manifest.is_object() ? manifest.find("request_id") : nullptr;
      id && id->is_string() && id->as_string() != graph.request_id)
    return Err(read_error("topology_graph request_id does not match build manifest"));
  const vorn_json::Value* bundle = manifest.is_object() ? manifest.find("source_bundle") : nullptr;
  if (const vorn_json::Value* id = bundle && bundle->is_object() ? bundle->find("bundle_id") : nullptr;
      id && id->is_string() && id->as_string() != graph.bundle_id)
    return Err(read_error("topology_graph bundle_id does not match build manifest"));
  return {};
}

GraphStatus check_topology_graph_counts(const TopologyGraph& graph, std::size_t atom_count,
                                        std::size_t residue_count) {
  // Atoms are compared first, so when both counts differ only the atom message is given.
  if (graph.atoms.size() != atom_count)
    return Err(read_error("topology_graph atom count does not match coordinates"));
  if (graph.residues.size() != residue_count)
    return Err(read_error("topology_graph residue count does not match coordinates"));
  return {};
}

vorn_json::Value topology_graph_schema_document() { return schema_document<TopologyGraph>(); }
std::string topology_graph_schema_text() { return schema_text<TopologyGraph>(); }

}  // namespace vorn_topology_graph
