#include "platform/stack.h"

#include <windows.h>
#include <dbghelp.h>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/windows/utf16.h"

namespace platform {

namespace {

// Names read from DWARF may come mangled; names from a PDB are already plain.
std::string Demangle(const std::string& name) {
    if (name.rfind("_Z", 0) != 0) return name;
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                    &std::free);
    return status == 0 && out ? std::string(out.get()) : name;
}

// "orv-mssql-tool.exe+0x1a2b3": the module that holds the address and the offset into it, for a
// frame that DbgHelp has no name for (mingw writes DWARF, which Windows' DbgHelp does not read).
std::string ModuleOffset(DWORD64 addr) {
    HMODULE mod = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(addr), &mod))
        return "unknown";
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(mod, path, MAX_PATH);
    std::wstring name(path, n);
    if (const auto slash = name.find_last_of(L"\\/"); slash != std::wstring::npos) name.erase(0, slash + 1);
    return fmt::format("{}+0x{:x}", win::Narrow(name), addr - reinterpret_cast<DWORD64>(mod));
}

// DbgHelp's symbol handler for this process, started on first use. DbgHelp is not thread-safe:
// every call goes under one lock.
class Symbolizer {
public:
    static Symbolizer& Instance() {
        static Symbolizer s;
        return s;
    }

    StackFrame Resolve(void* pc) {
        std::lock_guard lock(mu_);
        // A return address points after the call; look one byte back for the call's line.
        const DWORD64 addr = reinterpret_cast<DWORD64>(pc) - 1;
        StackFrame frame{"", "unknown", 0};
        if (ready_) {
            alignas(SYMBOL_INFOW) char buf[sizeof(SYMBOL_INFOW) + MAX_SYM_NAME * sizeof(wchar_t)] = {};
            auto* sym = reinterpret_cast<SYMBOL_INFOW*>(buf);
            sym->SizeOfStruct = sizeof(SYMBOL_INFOW);
            sym->MaxNameLen = MAX_SYM_NAME;
            DWORD64 displacement = 0;
            if (SymFromAddrW(process_, addr, &displacement, sym) && sym->NameLen > 0)
                frame.function = Demangle(win::Narrow(std::wstring_view(sym->Name, sym->NameLen)));
            IMAGEHLP_LINEW64 line{};
            line.SizeOfStruct = sizeof(line);
            DWORD lineDisplacement = 0;
            if (SymGetLineFromAddrW64(process_, addr, &lineDisplacement, &line) && line.FileName) {
                frame.file = win::Narrow(line.FileName);
                frame.line = static_cast<int>(line.LineNumber);
            }
        }
        if (frame.function.empty()) frame.function = ModuleOffset(addr);
        return frame;
    }

private:
    Symbolizer() : process_(GetCurrentProcess()) {
        SymSetOptions(SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_DEFERRED_LOADS | SYMOPT_FAIL_CRITICAL_ERRORS);
        ready_ = SymInitializeW(process_, nullptr, TRUE) != FALSE;
    }

    std::mutex mu_;
    HANDLE process_;
    bool ready_ = false;
};

}  // namespace

std::vector<StackFrame> CaptureStack(int skip) {
    void* pcs[62];  // CaptureStackBackTrace takes fewer than 63 frames
    // Frame 0 is this function itself.
    const USHORT n = CaptureStackBackTrace(static_cast<DWORD>(1 + skip), 62, pcs, nullptr);
    std::vector<StackFrame> frames;
    for (USHORT i = 0; i < n; ++i) frames.push_back(Symbolizer::Instance().Resolve(pcs[i]));
    return frames;
}

}  // namespace platform
