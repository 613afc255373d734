// The seam between the storage client's errors and the agent's: the agent acts on an error's
// kind, never on its text.
#pragma once

#include "kiv/error.h"
#include "utils/error.h"

namespace orv {

// The agent's error for a failed storage request: the client's text; of kind ObjectAbsent when the
// storage answered that the object (or the range asked for) is not there; final for a refused
// certificate, which no retry cures.
Error FromStorageError(const kiv::Error& err);

// Whether the storage answered that the object is not there (404 NoSuchKey), or that it has no
// byte in the range asked for (416): an answer the caller expects, not a failure of the storage.
bool IsObjectAbsent(const kiv::Error& err);

// The HTTP status of a failure that the service answered; 0 when no answer came.
int StorageStatusOf(const kiv::Error& err);

}  // namespace orv
