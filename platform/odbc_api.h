#pragma once

// The ODBC API headers. On Windows they rely on the types windows.h declares, so it comes first.
#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
