#include "core/tokens.h"

#include "platform/tokenizer.h"

namespace qb {

Tiktoken Tiktoken::cl100k() { return Tiktoken(&tokenizer::cl100k()); }

std::uint64_t Tiktoken::count(std::string_view text) const { return tokenizer_->count(text); }

}  // namespace qb
