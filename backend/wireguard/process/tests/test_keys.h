/*
 * Constant key texts shared by tests: two keys of the expected length, each beside a companion hex
 * text, and two base64 keys one byte short and one byte long, for checking size handling.
 */
#pragma once
// Keys for tests: base64 texts of 32, 31 and 33 bytes.

namespace veltrano::wireguard::process::test {

inline constexpr const char* kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr const char* kKeyAHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline constexpr const char* kKeyB = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
inline constexpr const char* kKeyBHex = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
inline constexpr const char* kKey31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
inline constexpr const char* kKey33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";

}  // namespace veltrano::wireguard::process::test
