// The request rewriter: replaces the tool outputs of one model request in
// place by what the engine decides for each, reusing the session's memory
// for outputs it has met before, and reports one statistics row per block.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "optimize/optimizer.h"
#include "platform/json.h"
#include "rewrite/memory.h"

namespace qb::proxy {

// The note appended to an offloaded block's stub, telling the model how to
// read the full output back: filled with the stub and the resolver's name.
std::string offload_instruction(std::string_view stub, std::string_view resolver);

// Rewrites `request` in place. `resolver` is the session's resolver tool name
// when it has one (used as given, even empty); otherwise the request's own
// declaration is sought. Sets the optimizer's offload mode (off when the
// optimizer has no store). The optimizer's store keeps a text only for a
// marker that the rewritten request carries, and a remembered marker is sent
// again only while the store still gives its text back. Rows come in the
// document order of the tool outputs. Never fails: a value that is no known
// request comes back unchanged with no rows.
std::vector<BlockStat> rewrite(json::Value& request, Optimizer& optimizer,
                               std::optional<std::string_view> resolver, FreezeState& freeze);

}  // namespace qb::proxy
