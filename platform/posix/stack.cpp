/*
 * Captures return addresses with backtrace and turns them into function, file and line through
 * elfutils, which reads the modules mapped into this process. One session, opened at the first
 * resolved frame, serves all threads behind a mutex. Whatever cannot be looked up keeps its
 * unknown value, so the frame still appears in the result.
 */
#include "platform/stack.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace platform {

namespace {

std::string Demangle(const char* name) {
    int status = 0;
    // __cxa_demangle allocates with malloc, hence free as the deleter. A name it cannot demangle
    // comes back unchanged.
    std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// One session of elfutils' debug-information reader for this process, built on first use.
class Symbolizer {
public:
    static Symbolizer& Instance() {
        static Symbolizer s;
        return s;
    }

    StackFrame Resolve(void* pc) {
        std::lock_guard lock(mu_);
        StackFrame frame{"unknown", "unknown", 0};
        if (!dwfl_) return frame;
        // A return address points after the call; look one byte back for the call's line.
        const Dwarf_Addr addr = reinterpret_cast<Dwarf_Addr>(pc) - 1;
        Dwfl_Module* mod = dwfl_addrmodule(dwfl_, addr);
        if (!mod) return frame;
        if (const char* name = dwfl_module_addrname(mod, addr)) frame.function = Demangle(name);
        if (Dwfl_Line* line = dwfl_module_getsrc(mod, addr)) {
            int lineNo = 0;
            if (const char* file = dwfl_lineinfo(line, nullptr, &lineNo, nullptr, nullptr, nullptr)) {
                frame.file = file;
                frame.line = lineNo;
            }
        }
        return frame;
    }

private:
    Symbolizer() {
        callbacks_.find_elf = dwfl_linux_proc_find_elf;
        callbacks_.find_debuginfo = dwfl_standard_find_debuginfo;
        callbacks_.debuginfo_path = nullptr;
        dwfl_ = dwfl_begin(&callbacks_);
        if (!dwfl_) return;
        dwfl_report_begin(dwfl_);
        // On failure dwfl_ goes back to null, the value Resolve tests before each lookup.
        if (dwfl_linux_proc_report(dwfl_, ::getpid()) != 0 || dwfl_report_end(dwfl_, nullptr, nullptr) != 0) {
            dwfl_end(dwfl_);
            dwfl_ = nullptr;
        }
    }

    std::mutex mu_;
    // A member, because the session keeps a pointer to it.
    Dwfl_Callbacks callbacks_{};
    Dwfl* dwfl_ = nullptr;
};

}  // namespace

std::vector<StackFrame> CaptureStack(int skip) {
    void* pcs[64];
    const int n = backtrace(pcs, 64);
    std::vector<StackFrame> frames;
    // Frame 0 is this function itself.
    for (int i = 1 + skip; i < n; ++i) frames.push_back(Symbolizer::Instance().Resolve(pcs[i]));
    return frames;
}

}  // namespace platform
