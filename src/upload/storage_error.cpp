/*
 * Maps the storage client's errors to the agent's by their type, status and code, while the text
 * is only carried along.
 */
#include "upload/storage_error.h"

namespace orv {

Error FromStorageError(const kiv::Error& err) {
    if (kiv::AsCertificateError(err)) return Error::Final(err.Text());
    if (IsObjectAbsent(err)) return Error::OfKind(ErrorKind::ObjectAbsent, err.Text());
    return Error(err.Text());
}

bool IsObjectAbsent(const kiv::Error& err) {
    // A 404 with a different code does not count as an absent object, whereas a 416 counts
    // whatever its code.
    if (const auto* se = err.As<kiv::KivServerError>())
        return (se->StatusCode() == 404 && se->Code() == "NoSuchKey") || se->StatusCode() == 416;
    return false;
}

int StorageStatusOf(const kiv::Error& err) {
    if (const auto* s = err.As<kiv::KivServerError>()) return s->StatusCode();
    if (const auto* u = err.As<kiv::UnexpectedStatusCodeError>()) return u->StatusCode();
    return 0;
}

}  // namespace orv
