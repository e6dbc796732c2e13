// Internal helpers of the band store.
#pragma once

#include <string>

namespace bbStore {

// "<directory>/<firstRow>", the band file of the band starting at firstRow.
std::string BandFileName(const std::string& directory, unsigned firstRow);
// "krot_<pid>_" when a process id above 0 is set, else "krot_".
std::string StorePrefix();
// Removes what a store directory may hold besides its band files (the
// hand-over's description and preview, a band save interrupted half-way,
// files an adopted hand-over brought that no band owns), so that closing a
// store leaves no directory behind.
void RemoveStoreExtras(const std::string& directory);

}  // namespace bbStore
