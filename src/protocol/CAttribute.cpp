/*
 * Builds an attribute from copied bytes; its length includes the 4-byte header.
 */
#include "CAttribute.h"

CAttribute::CAttribute(uint8_t attrCode, const uint8_t* bytes, size_t size)
    : code(attrCode), length(static_cast<uint16_t>(size + 4)), data(bytes, bytes + size)
{
}
