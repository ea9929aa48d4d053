// The agent's pool and JSON hooks for the fuzz targets, and a check that an
// input gave back every block it took (the pool hides leaks from LeakSanitizer).
#pragma once

#include <vector>

void fuzz_pool_setup();
std::vector<int> fuzz_pool_state();
void fuzz_pool_expect(const std::vector<int> &before);
