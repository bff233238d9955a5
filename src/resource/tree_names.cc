#include "resource/tree_names.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "core/text.h"

namespace ravo::resource {
namespace {

// The deepest chain of links followed for one link (macOS gives up after 32).
constexpr int kMaxLinkDepth = 32;
constexpr uint32_t kRoot = 0;
// Where a link leads when it resolves nowhere: through a loop of links,
// which every system refuses to follow (ELOOP), so nothing lies past it.
constexpr uint32_t kNowhere = UINT32_MAX;

enum class nodeKind : uint8_t { impliedDir, dir, file, symlink, unknown };

struct treeNode {
  uint32_t parent = kRoot;
  nodeKind kind = nodeKind::impliedDir;
  uint8_t linkState = 0;  // 0 not resolved, 1 resolving, 2 resolved
  uint32_t resolved = kRoot;  // or kNowhere
  std::string_view name;        // as spelt where it was first met
  std::string_view path;        // the path up to this node (empty for names met in link targets)
  const ManifestEntry* entry = nullptr;
};

class treeModel {
 public:
  explicit treeModel(NameFolding folding) : folding_(folding) { nodes_.push_back({}); }

  Status add(const ManifestEntry& e) {
    uint32_t cur = kRoot;
    for (size_t at = 0;;) {
      size_t slash = e.Path.find('/', at);
      bool last = slash == std::string::npos;
      size_t end = last ? e.Path.size() : slash;
      std::string_view name(e.Path.data() + at, end - at);
      std::string_view prefix(e.Path.data(), end);
      auto [it, inserted] = children_.try_emplace(key(cur, name), uint32_t(nodes_.size()));
      if (inserted) {
        treeNode n;
        n.parent = cur;
        n.name = name;
        n.path = prefix;
        if (last) {
          n.kind = e.Type == "dir" ? nodeKind::dir : e.Type == "file" ? nodeKind::file : nodeKind::symlink;
          n.entry = &e;
        }
        nodes_.push_back(n);
      } else {
        treeNode& n = nodes_[it->second];
        if (n.name != name) return collision(n.path, prefix);
        if (last) {
          if (n.kind != nodeKind::impliedDir || e.Type != "dir")
            return Failf("manifest contains duplicate path {}", Quote(e.Path));
          n.kind = nodeKind::dir;
          n.entry = &e;
        } else if (n.kind == nodeKind::file || n.kind == nodeKind::symlink) {
          return Failf("manifest path {} has non-directory parent {}", Quote(e.Path), Quote(prefix));
        }
      }
      if (last) return {};
      cur = it->second;
      at = slash + 1;
    }
  }

  Status checkLinks() {
    for (uint32_t id = 0; id < nodes_.size(); ++id)
      if (nodes_[id].kind == nodeKind::symlink)
        if (auto resolved = resolve(id, 0); !resolved) return Unexpected(resolved.error());
    return {};
  }

 private:
  std::string key(uint32_t parent, std::string_view name) const {
    std::string k(sizeof parent, '\0');
    std::memcpy(k.data(), &parent, sizeof parent);
    if (folding_.Any())
      k += FoldName(name, folding_);
    else
      k += name;
    return k;
  }

  Status collision(std::string_view first, std::string_view second) const {
    const char* what = FoldName(first, {.LetterCase = true}) == FoldName(second, {.LetterCase = true})
                           ? "letter case"
                       : FoldName(first, {.Normalization = true}) == FoldName(second, {.Normalization = true})
                           ? "Unicode normalization"
                           : "letter case and Unicode normalization";
    return Failf("manifest paths {} and {} differ only in {}", Quote(first), Quote(second), what);
  }

  // Where the link `id` leads once every link on the way is followed
  // (kNowhere through a loop), or an error when that is outside the tree.
  // Names the tree does not create are taken as directories someone may make
  // later, so ".." after them is lexical.
  Result<uint32_t> resolve(uint32_t id, int depth) {
    if (nodes_[id].linkState == 2) return nodes_[id].resolved;
    if (nodes_[id].linkState == 1) return kNowhere;  // a loop
    const ManifestEntry& link = *nodes_[id].entry;
    if (depth >= kMaxLinkDepth)
      return Failf("symlink {} leads through too many levels of symbolic links", Quote(link.Path));
    nodes_[id].linkState = 1;
    const std::string& target = *link.SymlinkTarget;
    uint32_t cur = nodes_[id].parent;
    for (size_t at = 0; at <= target.size();) {
      size_t slash = target.find('/', at);
      if (slash == std::string::npos) slash = target.size();
      std::string_view name(target.data() + at, slash - at);
      at = slash + 1;
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (cur == kRoot)
          return Failf("unsafe path escapes destination: symlink {} -> {} leads outside the tree through its links",
                       Quote(link.Path), Quote(target));
        cur = nodes_[cur].parent;
        continue;
      }
      auto [it, inserted] = children_.try_emplace(key(cur, name), uint32_t(nodes_.size()));
      if (inserted) {
        treeNode n;
        n.parent = cur;
        n.kind = nodeKind::unknown;
        n.name = name;
        nodes_.push_back(n);
      }
      uint32_t child = it->second;
      if (nodes_[child].kind == nodeKind::symlink) {
        RAVO_ASSIGN_OR_RETURN(cur, resolve(child, depth + 1));
        if (cur == kNowhere) break;
      } else {
        cur = child;
      }
    }
    nodes_[id].linkState = 2;
    nodes_[id].resolved = cur;
    return cur;
  }

  NameFolding folding_;
  std::vector<treeNode> nodes_;
  std::unordered_map<std::string, uint32_t> children_;
};

}  // namespace

Status checkTreeNames(const std::vector<ManifestEntry>& sorted, NameFolding folding) {
  treeModel tree(folding);
  for (const auto& e : sorted) RAVO_TRY(tree.add(e));
  return tree.checkLinks();
}

}  // namespace ravo::resource
