// The output's steps on Windows (output.hpp), by the policy shared with POSIX. A
// file on a volume, new or replacing one (also through a symbolic link; a dangling link's target
// is created, as on POSIX), is written to a temporary in its directory, flushed, then put in
// place: ReplaceFileW over an existing file,
// which keeps its security descriptor, attributes and streams, or MoveFileExW with
// MOVEFILE_WRITE_THROUGH for a new name. Written in place, and cut to the new length only once
// the run is over: a device (NUL, CON), a pipe, a file with other hard links, a file another
// process holds open without sharing deletion, and an existing file in a directory that refuses
// new files. A read-only file is refused, as copy refuses it; the file standard output has open
// is written through it.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "quarlock/internal/system_random.hpp"
#include "quarlock/internal/wipe.hpp"
#include "tool/output_policy.hpp"
#include "tool/interrupt.hpp"
#include "tool/output.hpp"
#include "tool/windows/output_state.hpp"

// FSCTL_GET_REPARSE_POINT, which WIN32_LEAN_AND_MEAN leaves out of windows.h.
#include <winioctl.h>

namespace quarlock::platform {
namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The temporary's and the final path, and whether the temporary still has to go. The console
// handler runs on a thread of its own: the lock keeps it from removing a temporary while it is
// being put in place, and once it holds the lock nothing else is put in place.
SRWLOCK output_lock = SRWLOCK_INIT;
std::wstring temporary_path, final_path;
bool temporary_pending = false;
// The replaced file's attributes that describe it rather than its state (hidden, system,
// archive, not indexed). ReplaceFileW carries them over on Windows; set on the temporary
// beforehand, they are kept wherever ReplaceFileW does less (wine).
DWORD kept_attributes = 0;
// The file on standard output, when the output writes through it: its size at the start, which
// a failure or a console event puts back.
bool standard_output_to_restore = false;
LARGE_INTEGER standard_output_size{};

void put_standard_output_back() {
    const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    if (standard_output_to_restore &&
        SetFilePointerEx(h, standard_output_size, nullptr, FILE_BEGIN))
        SetEndOfFile(h);
}
// Set once the interrupt path has run: nothing is put in place after it.
bool ending = false;

// The path of the file a handle has open, symbolic links resolved.
std::wstring final_path_of(HANDLE h) {
    const DWORD need =
        GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (need == 0) return {};
    std::wstring path(need, L'\0');
    const DWORD got =
        GetFinalPathNameByHandleW(h, path.data(), need, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (got == 0 || got >= need) return {};
    path.resize(got);
    return path;
}

// The full path a symbolic link names (a relative target taken from the link's directory), or
// empty where link is no symbolic link or its target cannot be read.
std::wstring link_target_of(const std::wstring& link) {
    const HANDLE h =
        CreateFileW(link.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    // The head of a symbolic link's REPARSE_DATA_BUFFER, which only the driver kit declares; the
    // names follow it, at offsets in bytes.
    struct symlink_head {
        DWORD tag;
        WORD data_length, reserved, substitute_offset, substitute_length, print_offset,
            print_length;
        ULONG flags;
    };
    constexpr ULONG relative = 1;  // SYMLINK_FLAG_RELATIVE
    alignas(8) static unsigned char data[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
    DWORD got = 0;
    const bool read = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data, sizeof data,
                                      &got, nullptr) != 0;
    CloseHandle(h);
    symlink_head head;
    if (!read || got < sizeof head) return {};
    std::memcpy(&head, data, sizeof head);
    if (head.tag != IO_REPARSE_TAG_SYMLINK) return {};
    const auto name_at = [&](WORD offset, WORD length) {
        if (sizeof head + offset + length > got) return std::wstring();
        std::wstring name(length / sizeof(wchar_t), L'\0');
        std::memcpy(name.data(), data + sizeof head + offset, name.size() * sizeof(wchar_t));
        return name;
    };
    // The print name is the path as the user gave it; the substitute name has the NT prefix.
    std::wstring target = name_at(head.print_offset, head.print_length);
    if (target.empty()) {
        target = name_at(head.substitute_offset, head.substitute_length);
        if (target.starts_with(L"\\??\\UNC\\"))
            target = L"\\\\" + target.substr(8);
        else if (target.starts_with(L"\\??\\"))
            target.erase(0, 4);
    }
    if (target.empty()) return {};
    if ((head.flags & relative) != 0) {
        // Relative to the link's directory, or to its drive's root for "\dir\name".
        const std::size_t slash = link.find_last_of(L"\\/");
        if (target[0] == L'\\' || target[0] == L'/')
            target = (link.size() > 1 && link[1] == L':' ? link.substr(0, 2) : L"") + target;
        else if (slash != std::wstring::npos)
            target = link.substr(0, slash + 1) + target;
    }
    return full_path_of(target.c_str());
}

// A name no other run uses, from the system's random source.
std::wstring temporary_name_for(const std::wstring& final) {
    const std::size_t slash = final.find_last_of(L"\\/");
    const std::wstring directory = slash == std::wstring::npos ? L"." : final.substr(0, slash);
    const std::wstring name = slash == std::wstring::npos ? final : final.substr(slash + 1);
    // From the one random source; every call differs within the run even where the system has
    // no randomness to give, so that stale files of earlier runs are stepped over.
    std::uint8_t r[8];
    static_cast<void>(random_or_unique_bytes(r, sizeof r));
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring suffix;
    for (const std::uint8_t byte : r) {
        suffix += digits[byte >> 4];
        suffix += digits[byte & 15];
    }
    std::wstring temporary = directory + L"\\." + name + L"." + suffix + L".tmp";
    // A component over the usual 255 characters falls back to the suffix alone.
    if (name.size() + suffix.size() + 6 > 255)
        temporary = directory + L"\\.quarlock." + suffix + L".tmp";
    return temporary;
}

// Why no temporary could be made, as the policy counts it: refused for lack of permission, or
// anything else.
int temporary_error_of(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED: return EACCES;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return ENOENT;
        default: return EIO;
    }
}

// Makes the temporary beside final; 0, or the policy's errno for why it could not be made.
int make_temporary(const std::wstring& final, HANDLE& h) {
    DWORD error = ERROR_FILE_EXISTS;
    AcquireSRWLockExclusive(&output_lock);
    for (int tries = 0; tries < 100 && h == INVALID_HANDLE_VALUE && error == ERROR_FILE_EXISTS;
         ++tries) {
        temporary_path = temporary_name_for(final);
        // Shared for deletion, so the console handler can remove it while it is open.
        h = CreateFileW(temporary_path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) error = GetLastError();
    }
    temporary_pending = h != INVALID_HANDLE_VALUE;
    final_path = final;
    ReleaseSRWLockExclusive(&output_lock);
    return h == INVALID_HANDLE_VALUE ? temporary_error_of(error) : 0;
}

// What is at the path, for the policy: what it holds, its identity, its information and, for a
// file on a volume, the path of the file itself (symbolic links resolved). False when the path
// cannot be looked at.
bool look_at(const wchar_t* path, output_facts& f, BY_HANDLE_FILE_INFORMATION& info,
             file_identity& identity, std::wstring& final) {
    // Attributes only, through symbolic links, sharing everything: this disturbs no other user.
    const HANDLE probe = CreateFileW(path, FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Anything but a missing name is a name that does not open for attributes alone: the
        // console's, which picks its input or its output by the access asked for.
        f.what = error == ERROR_FILE_NOT_FOUND ? path_holds::nothing : path_holds::other;
        if (error == ERROR_FILE_NOT_FOUND) {
            // A dangling symbolic link: its target is what gets created, as on POSIX.
            final = full_path_of(path);
            for (int hops = 0; hops < 40 && !final.empty(); ++hops) {
                const DWORD attributes = GetFileAttributesW(final.c_str());
                if (attributes == INVALID_FILE_ATTRIBUTES ||
                    (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
                    break;
                std::wstring next = link_target_of(final);
                if (next.empty()) break;
                final = std::move(next);
            }
        }
        return error != ERROR_PATH_NOT_FOUND;
    }
    bool ok = true;
    if (GetFileType(probe) != FILE_TYPE_DISK)
        f.what = path_holds::other;
    else if (GetFileInformationByHandle(probe, &info))
        f.what = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? path_holds::directory
                                                                         : path_holds::regular;
    else
        ok = false;
    identity = identity_of(probe);
    if (ok && f.what == path_holds::regular) {
        final = final_path_of(probe);
        ok = !final.empty();
    }
    CloseHandle(probe);
    return ok;
}

// Whether a temporary can take the file's place: not when another process holds the file open
// without sharing deletion, or the process may not delete it (row 12 then writes in place).
// False when the file cannot be looked at.
bool check_replaceable(const std::wstring& final, output_facts& f) {
    const HANDLE replaceable = CreateFileW(final.c_str(), DELETE, share_all, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (replaceable != INVALID_HANDLE_VALUE) {
        CloseHandle(replaceable);
        return true;
    }
    const DWORD error = GetLastError();
    f.metadata_kept = false;
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// Removes a temporary still to go. Opened with FILE_SHARE_DELETE, so the name goes now and the
// file once its handle closes.
void delete_pending_temporary() {
    AcquireSRWLockExclusive(&output_lock);
    if (temporary_pending) DeleteFileW(temporary_path.c_str());
    temporary_pending = false;
    ReleaseSRWLockExclusive(&output_lock);
}

}  // namespace

file_identity identity_of(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK) return {};
    if (!GetFileInformationByHandle(h, &info)) return {0, 0, false, true};
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, true,
            false};
}

std::wstring full_path_of(const wchar_t* path) {
    const DWORD need = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (need == 0) return {};
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(path, need, full.data(), nullptr);
    if (got == 0 || got >= need) return {};
    full.resize(got);
    return full;
}

// The facts as Windows has them. No magic links here. What guards a file (its security
// descriptor, attributes, streams) ReplaceFileW carries over, so metadata_kept holds for every
// file a temporary can replace at all.
outcome gather_output_facts(const wchar_t* path, const input_file& input,
                            const file_identity* key_file, output_facts& f, output_file& out,
                            output_kind& temporary_kind) {
    std::wstring final;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!look_at(path, f, info, out.identity, final)) return outcome::output_unopened;
    const bool regular = f.what == path_holds::regular;
    f.is_input = same_file(out.identity, input.identity);
    f.is_key_file = key_file && same_file(out.identity, *key_file);
    const file_identity standard_output = identity_of(GetStdHandle(STD_OUTPUT_HANDLE));
    f.is_standard_output = same_file(out.identity, standard_output);
    // A file whose identity cannot be read may be this one: it is not replaced or written over.
    if (regular && (input.identity.unreadable || standard_output.unreadable ||
                    (key_file && key_file->unreadable)))
        return outcome::output_unopened;
    f.writable = !regular || (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
    f.other_links = regular && info.nNumberOfLinks > 1;
    f.metadata_kept = true;
    if (!plan_may_use_temporary(f)) return outcome::ok;
    if (regular) {
        kept_attributes =
            info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
        if (!check_replaceable(final, f)) return outcome::output_unopened;
    } else {
        // A new file, at a dangling link's target where look_at found one.
        if (final.empty()) final = full_path_of(path);
        if (final.empty()) return outcome::output_unopened;
    }
    if (f.metadata_kept) {
        f.temporary_error = make_temporary(final, out.native.handle);
        if (f.temporary_error == 0) temporary_kind = output_kind::temporary;
    }
    return outcome::ok;
}

void drop_unused_temporary(output_file& out, bool /*keep_directory*/) {
    if (out.native.handle == INVALID_HANDLE_VALUE) return;
    CloseHandle(out.native.handle);
    out.native.handle = INVALID_HANDLE_VALUE;
    delete_pending_temporary();
}

outcome use_temporary(output_file& out) {
    out.fd = _open_osfhandle(reinterpret_cast<intptr_t>(out.native.handle), _O_WRONLY | _O_BINARY);
    return out.fd < 0 ? outcome::output_unopened : outcome::ok;
}

// Written through descriptor 1 as the shell opened it; a failed run puts a file there back to
// its size.
outcome open_standard_output(output_file& out) {
    out.fd = 1;
    out.native.handle = GetStdHandle(STD_OUTPUT_HANDLE);
    AcquireSRWLockExclusive(&output_lock);
    standard_output_to_restore = GetFileSizeEx(out.native.handle, &standard_output_size) != 0;
    ReleaseSRWLockExclusive(&output_lock);
    return outcome::ok;
}

outcome open_in_place(const wchar_t* path, output_file& out) {
    const HANDLE h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return outcome::output_unopened;
    out.native.handle = h;
    out.regular = GetFileType(h) == FILE_TYPE_DISK;
    out.identity = identity_of(h);
    out.fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    return out.fd < 0 ? outcome::output_unopened : outcome::ok;
}

// No Windows fact says a directory refuses renames; ReplaceFileW reports it at the end.
outcome create_in_place(output_file& /*out*/) { return outcome::output_unopened; }

// Flushed, then put in place: ReplaceFileW over an existing file, MoveFileExW with
// MOVEFILE_WRITE_THROUGH for a new name.
bool put_temporary_in_place(output_file& out) {
    bool ok = FlushFileBuffers(out.native.handle) != 0;
    ok = _close(out.fd) == 0 && ok;
    out.fd = -1;
    out.native.handle = INVALID_HANDLE_VALUE;
    AcquireSRWLockExclusive(&output_lock);
    ok = ok && temporary_pending && !ending;
    if (ok && out.replaces && kept_attributes != 0)
        ok = SetFileAttributesW(temporary_path.c_str(), kept_attributes) != 0;
    if (ok && out.replaces)
        ok = ReplaceFileW(final_path.c_str(), temporary_path.c_str(), nullptr, 0, nullptr,
                          nullptr) != 0;
    else if (ok)
        ok = MoveFileExW(temporary_path.c_str(), final_path.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (ok) temporary_pending = false;
    ReleaseSRWLockExclusive(&output_lock);
    if (!ok) delete_pending_temporary();
    return ok;
}

bool cut_to_written(const output_file& out, bool even_if_nothing) {
    if (!out.regular) return true;
    LARGE_INTEGER zero{}, at{};
    if (!SetFilePointerEx(out.native.handle, zero, &at, FILE_CURRENT)) return false;
    if (at.QuadPart == 0 && !even_if_nothing) return true;
    return SetEndOfFile(out.native.handle) != 0;
}

bool sync_output(const output_file& out) { return FlushFileBuffers(out.native.handle) != 0; }

void drop_temporary(output_file& out) {
    close_output(out);
    delete_pending_temporary();
}

void remove_created(output_file& /*out*/) {}  // create_in_place makes none

void keep_standard_output(output_file& /*out*/) {
    AcquireSRWLockExclusive(&output_lock);
    standard_output_to_restore = false;
    ReleaseSRWLockExclusive(&output_lock);
}

void restore_standard_output(output_file& /*out*/) {
    AcquireSRWLockExclusive(&output_lock);
    put_standard_output_back();
    standard_output_to_restore = false;
    ReleaseSRWLockExclusive(&output_lock);
}

bool close_output(output_file& out) {
    bool ok = true;
    if (out.kind == output_kind::standard_output)
        ;  // the shell's descriptor stays open
    else if (out.fd >= 0)
        ok = _close(out.fd) == 0;  // closes the handle too
    else if (out.native.handle != INVALID_HANDLE_VALUE)
        CloseHandle(out.native.handle);
    out.fd = -1;
    out.native.handle = INVALID_HANDLE_VALUE;
    out.kind = output_kind::none;
    return ok;
}

// Held to the end: the run cannot put the output in place after this.
void undo_output_on_interrupt() {
    AcquireSRWLockExclusive(&output_lock);
    ending = true;
    if (temporary_pending) DeleteFileW(temporary_path.c_str());
    temporary_pending = false;
    put_standard_output_back();
}

}  // namespace quarlock::platform
