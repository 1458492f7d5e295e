#pragma once
// Keys and JWT checks for the tests: fresh keys in every encoding an Apple key file may have.

#include <string>
#include <string_view>

#include "auth/apple_client_secret.h"

namespace veltrano::auth::testing {

PrivateKey generateKey(const char* algorithm, const char* curve);  // curve null for Ed25519
std::string pkcs8DER(EVP_PKEY* key);
std::string sec1DER(EVP_PKEY* key);
std::string pkcs8PEM(EVP_PKEY* key);
std::string sec1PEM(EVP_PKEY* key);
// The public half alone, through its SubjectPublicKeyInfo encoding.
PrivateKey publicHalf(EVP_PKEY* key);

// True when the compact JWT's raw r||s ES256 signature verifies with `publicKey`.
bool verifyES256(const std::string& jwt, EVP_PKEY* publicKey);

}  // namespace veltrano::auth::testing
