/*
 * Turns the facts about a path into one plan by a chain of early returns; each test relies on the
 * earlier ones having failed, so reordering them changes the answer.
 */
#include "tool/output_policy.hpp"

#include <cerrno>

namespace quarlock {

output_plan decide_output(const output_facts& f) {
    const bool exists = f.what != path_holds::nothing;
    if (exists && f.is_input) return output_plan::is_input;                   // 1
    if (exists && f.is_key_file) return output_plan::is_key_file;             // 2
    if (exists && f.is_standard_output) return output_plan::standard_output;  // 3
    if (f.what == path_holds::directory) return output_plan::refuse;          // 4
    if (exists && !f.writable) return output_plan::refuse;                    // 5
    if (f.what == path_holds::other) return output_plan::in_place;            // 6
    // Only nothing or a regular file gets this far, so exists now means a regular file.
    if (exists && f.other_links) return output_plan::in_place;                // 7
    if (exists && f.magic_link) return output_plan::in_place;                 // 8
    const bool permission = f.temporary_error == EACCES || f.temporary_error == EPERM;
    const bool read_only = f.temporary_error == EROFS;
    if (exists && (permission || read_only)) return output_plan::in_place;  // 9
    // EACCES gets here only when nothing is at the path, ENOSPC with or without a file.
    if (f.temporary_error != 0) return output_plan::refuse;                 // 10, 11
    if (f.rename_refused)
        return exists ? output_plan::in_place : output_plan::create_in_place;  // 12, 13
    // With nothing at the path, metadata_kept is not looked at and false still gives create.
    if (exists && !f.metadata_kept) return output_plan::in_place;           // 14
    return exists ? output_plan::replace : output_plan::create;             // 15, 16
}

}  // namespace quarlock
