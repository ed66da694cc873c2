// Linking the device to the user's Tovemark account: reading pairing links, the platform's
// HTTP base derived from the gateway URL, enrolment (a pairing code exchanged for a device
// token) and minting a fresh code for another device.
//
// Both platform exchanges are one POST each with a 20-second limit on the whole exchange;
// at most 8,192 bytes of the reply are read and decoded as one JSON object. The device
// token and pairing codes travel only over https or to a loopback host; anything else is
// refused before a byte is sent, and a request carrying the token follows no redirect.
//
// Nothing here keeps state; every function may run on any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::pair {

// Extra settings for the platform exchanges (tests pass a CA file for a TLS fake).
struct Transport {
  std::string ca_file;
};

// The code of a pairing link (vesk://pair?code=AB-12, vesk://pair/AB-12,
// vesk:///pair?code=AB-12), with "-" and spaces removed and upper-cased; nullopt for any
// other text.
std::optional<std::string> CodeFromLink(std::string_view text);

// The platform's HTTP base for a gateway URL: trimmed, one trailing "/" and then one
// trailing "/ws/vesk" removed, "wss://" -> "https://", "ws://" -> "http://".
std::string HTTPBase(std::string_view gateway_url);

struct MintedCode {
  std::string code;
  int64_t expires_in = 0;  // seconds, as the platform gave it
};

// Asks the platform for a pairing code for another device.
Result<MintedCode> MintCode(std::string_view gateway_url, std::string_view device_token,
                            const Transport& transport = {});

// Redeems a pairing code; returns the device token.
Result<std::string> Enroll(std::string_view gateway_url, std::string_view code,
                           std::string_view device_id, std::string_view device_name,
                           std::string_view public_key, const Transport& transport = {});

// The reply bodies of both exchanges read as the platform's answer: the minted code, the
// device token, the platform's error text, or "unexpected reply from the platform".
Result<MintedCode> ParseMintReply(std::string_view body);
Result<std::string> ParseEnrollReply(std::string_view body);

// VESK_DEVICE_KIND trimmed, or "desktop".
std::string DeviceKind();

// The enrolment request body (exposed for tests).
std::string EnrollBody(std::string_view code, std::string_view device_id,
                       std::string_view device_name, std::string_view public_key);

// Unicode upper-casing (simple case mapping) of UTF-8 text; an invalid byte becomes U+FFFD.
std::string ToUpper(std::string_view s);

}  // namespace vesk::pair
