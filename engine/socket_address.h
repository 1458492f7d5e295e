// The system's socket address types (sockaddr_in6, in6_addr, socklen_t) and address conversions
// (inet_pton, inet_ntop, htons), from Winsock on Windows and the POSIX headers elsewhere.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif
