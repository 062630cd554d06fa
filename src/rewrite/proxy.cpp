#include "rewrite/proxy.h"

namespace qb::proxy {

std::string offload_instruction(std::string_view stub, std::string_view resolver) {
  std::string out;
  out.append(stub);
  out.append("\n[quillbrook offloaded the full output. To read it verbatim, call the quillbrook `");
  out.append(resolver);
  out.append("` tool with the exact marker above. If that tool is not already loaded, use "
             "tool_search to load the quillbrook server first, then call it.]");
  return out;
}

std::vector<BlockStat> rewrite(json::Value& /*request*/, Optimizer& optimizer,
                               std::optional<std::string_view> /*resolver*/,
                               FreezeState& /*freeze*/) {
  optimizer.set_offload_mode(OffloadMode::Off);
  return {};
}

}  // namespace qb::proxy
