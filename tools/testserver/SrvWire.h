#pragma once

// Small wire helpers shared by the parts of a test-server connection.

#include "CPacket.h"
#include "Scenario.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Thrown to end a connection; the reason goes to the "close" log line.
struct Ended
{
    std::string reason;
};

const char* StepName(Step s);
uint16_t U16(const uint8_t* p);
void PutU16(uint8_t* p, size_t v);
Bytes RandomBytes(size_t n);
// MD5 over a then b; throws Ended when MD5 is unavailable.
Bytes Md5(const Bytes& a, const std::string& b);
// The data of a single-valued attribute; empty when absent.
Bytes AttrBytes(const CPacket& p, uint8_t code);
