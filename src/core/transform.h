// The contracts between the engine and its encoders: lossless JSON
// transforms and host text codecs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.h"

namespace qb {

// One successful encoding: the wire and the value decoded back from it with
// the transform's own decoder (the witness admission compares).
struct Encoded {
  std::string wire;
  json::Value decoded;
  // Set by an encoder whose own check found the canonical text of what its
  // decoder gives back equal to the text handed to `try_encode_sharing`: a
  // view of that text, so that admission against the same text need not
  // compare it again. Empty when the encoder made no such check. Only then,
  // and only from `try_encode_sharing` of a trusted transform, may `decoded`
  // be left null: the check was made record by record as the decoder built
  // them, and a block-sized copy was not kept for nothing.
  std::string_view witnessed{};
};

class Transform {
 public:
  virtual ~Transform() = default;
  virtual std::string_view id() const = 0;
  // Nothing when the value does not suit this transform or the wire would not
  // decode back.
  virtual std::optional<Encoded> try_encode(const json::Value& value) const = 0;
  // True when the engine may skip the idempotency re-encode of admission.
  virtual bool trusted() const = 0;
  // Beyond the contract's three operations (kept first, in their order):
  // `try_encode`, sharing the value's canonical JSON text with the engine: an
  // encoder that needs it uses `canonical` when it is not empty and, when it
  // is, writes it there, so the text is written once per value. An encoder
  // that never needs it leaves it alone.
  virtual std::optional<Encoded> try_encode_sharing(const json::Value& value,
                                                    std::string& canonical) const {
    (void)canonical;
    return try_encode(value);
  }
  // The two halves of `try_encode_sharing`, so that an engine can weigh
  // every wire first and decode back only those that can still win. A
  // transform that splits answers true to `splits`; then `draft` writes the
  // wire (nothing when the value does not suit) and `confirm`, handed that
  // wire and the same value, gives exactly what `try_encode_sharing` would
  // have given. Both share `canonical` as `try_encode_sharing` does.
  virtual bool splits() const { return false; }
  virtual std::optional<std::string> draft(const json::Value& value, std::string& canonical) const {
    (void)value;
    (void)canonical;
    return std::nullopt;
  }
  virtual std::optional<Encoded> confirm(const json::Value& value, std::string wire,
                                         std::string& canonical) const {
    (void)value;
    (void)wire;
    (void)canonical;
    return std::nullopt;
  }
};

class TextProposer {
 public:
  virtual ~TextProposer() = default;
  virtual std::string_view id() const = 0;
  virtual std::optional<std::string> encode(std::string_view text) const = 0;
  virtual std::optional<std::string> decode(std::string_view text) const = 0;
};

// A text codec over two host-supplied callables. Both must be safe to call
// from several threads at once. No checking or caching happens here.
class CallbackProposer final : public TextProposer {
 public:
  using Fn = std::function<std::optional<std::string>(std::string_view)>;

  CallbackProposer(Fn encode, Fn decode)
      : encode_(std::move(encode)), decode_(std::move(decode)) {}

  std::string_view id() const override { return "custom"; }
  std::optional<std::string> encode(std::string_view text) const override {
    return encode_(text);
  }
  std::optional<std::string> decode(std::string_view text) const override {
    return decode_(text);
  }

 private:
  Fn encode_;
  Fn decode_;
};

}  // namespace qb
