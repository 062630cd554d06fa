// Directory layouts for tests of the path rule: folders and links under a
// base directory, each owned by the user who looks, by root, or by someone
// else. Laid out by root, every owner can be had; laid out by a plain user,
// what root would own is the user's own (both pass the rule alike), and a
// layout needing someone else cannot be made.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "as_user.h"
#include "temp_dir.h"

namespace qb::test {

enum class Owner { kViewer, kRoot, kOther };

struct Node {
  enum Kind { kDir, kLink } kind;
  std::string path;    // under the base
  mode_t mode;         // of a directory
  std::string target;  // of a link; "@/" starts a path under the base
  Owner owner = Owner::kViewer;
};

inline Node dir(std::string path, mode_t mode, Owner owner = Owner::kViewer) {
  return Node{Node::kDir, std::move(path), mode, "", owner};
}
inline Node link(std::string path, std::string target, Owner owner = Owner::kViewer) {
  return Node{Node::kLink, std::move(path), 0, std::move(target), owner};
}

inline bool needs_another_user(const std::vector<Node>& nodes) {
  for (const Node& n : nodes)
    if (n.owner == Owner::kOther) return true;
  return false;
}

// Makes `nodes` in order under `base` for a viewer of uid `viewer`.
inline void lay_out(const std::string& base, const std::vector<Node>& nodes, uid_t viewer) {
  const bool root = ::geteuid() == 0;
  for (const Node& n : nodes) {
    const std::string path = base + "/" + n.path;
    if (n.kind == Node::kDir) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
      ASSERT_EQ(::chmod(path.c_str(), n.mode), 0) << path;
    } else {
      const std::string target = n.target.starts_with("@/") ? base + n.target.substr(1) : n.target;
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    }
    if (!root) continue;
    const uid_t owner = n.owner == Owner::kViewer ? viewer : n.owner == Owner::kRoot ? 0 : kNobody;
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
    // chown clears the set-id bits of a directory it gives away.
    if (n.kind == Node::kDir) {
      ASSERT_EQ(::chmod(path.c_str(), n.mode), 0) << path;
    }
  }
}

// The users a layout is looked at by: the user running the tests and, when
// that is root, a plain user too.
inline std::vector<uid_t> viewers() {
  std::vector<uid_t> v{::geteuid()};
  if (::geteuid() == 0) v.push_back(kPlainUser);
  return v;
}

// Lays `nodes` out under a fresh base for each viewer who can look at them
// (a layout that needs another user only when the tests run as root), runs
// `look` with the base as that viewer, and hands what it answered to
// `check`. A directory "victim" under the base stands for one of the
// viewer's that other programs trust: nothing may land in it.
inline void look_at(const std::string& name, const std::vector<Node>& nodes,
                    const std::function<std::string(const std::string& base)>& look,
                    const std::function<void(const std::string& base, const std::string& seen,
                                             const std::string& label)>& check) {
  if (needs_another_user(nodes) && ::geteuid() != 0) return;
  for (const uid_t viewer : viewers()) {
    const std::string label = name + ", looked at by uid " + std::to_string(viewer);
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0) << label;  // for a plain viewer
    lay_out(tmp.path(), nodes, viewer);
    const std::optional<std::string> seen = as_user(viewer, [&] { return look(tmp.path()); });
    ASSERT_TRUE(seen) << label;
    check(tmp.path(), *seen, label);
    if (std::filesystem::exists(tmp / "victim")) {
      EXPECT_TRUE(std::filesystem::is_empty(tmp / "victim")) << label;
    }
  }
}

}  // namespace qb::test
