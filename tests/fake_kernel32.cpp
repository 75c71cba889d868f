// GetACP and GetOEMCP that answer what the test asks for in FAKE_ACP and
// FAKE_OEMCP, so that any pair of identifiers can be put through the report.
#include <cstdlib>

#include "kernel32.h"

namespace {

uint32_t from_environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? static_cast<uint32_t>(std::strtoul(value, nullptr, 0)) : 0;
}

}  // namespace

extern "C" uint32_t GetACP(void) { return from_environment("FAKE_ACP"); }

extern "C" uint32_t GetOEMCP(void) { return from_environment("FAKE_OEMCP"); }
