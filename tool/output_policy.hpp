// How the output is written, decided in one place from what is known about the path before
// anything is read. The facts are gathered by output_file.cpp; this is only the rule.
//
// The first row that matches decides ("-" means any value):
//
//  | # | at the path                                   | directory / temporary               | plan            |
//  |---|-----------------------------------------------|-------------------------------------|-----------------|
//  | 1 | the input file                                | -                                   | is_input (-6)   |
//  | 2 | the key file                                  | -                                   | is_key_file (-6)|
//  | 3 | the file open on descriptor 1                 | -                                   | standard_output |
//  | 4 | a directory                                   | -                                   | refuse (-6)     |
//  | 5 | a file the process may not write              | -                                   | refuse (-6)     |
//  | 6 | a device, FIFO or socket                      | -                                   | in_place        |
//  | 7 | a regular file with other hard links          | -                                   | in_place        |
//  | 8 | a descriptor's file its link text does not    | -                                   | in_place        |
//  |   | name (/proc/self/fd/N of a memfd or deleted   |                                     |                 |
//  |   | file)                                         |                                     |                 |
//  | 9 | a regular file                                | refuses a new file: EACCES, EPERM   | in_place        |
//  |   |                                               | or EROFS                            |                 |
//  |10 | -                                             | no temporary, for any other reason  | refuse (-6)     |
//  |11 | nothing                                       | refuses a new file: EACCES or EPERM | refuse (-6)     |
//  |12 | a regular file                                | refuses rename or removal           | in_place        |
//  |13 | nothing                                       | refuses rename or removal           | create_in_place |
//  |14 | a regular file                                | temporary cannot take its owner,    | in_place        |
//  |   |                                               | group, mode, ACL, attributes, flags |                 |
//  |15 | a regular file                                | temporary made                      | replace         |
//  |16 | nothing                                       | temporary made                      | create          |
//
// replace and create write a temporary in the directory and rename it over the name once it is
// whole and durable (a new file's nameless temporary is linked to the name itself), so a failed
// run leaves the path as it was. Row 9 covers a writable file bind-mounted into a read-only
// directory (a container's /etc/hosts). Rows 12 and 13 write as cp does where a temporary could
// never be put in place or removed (an append-only directory, a FUSE mount that denies renames):
// an existing file in place, a new one created under its name. Row 14 covers another user's
// file in a sticky directory too: its owner cannot be given to the temporary. in_place writes the file itself:
// a run that fails after writing leaves it cut to what was written. Row 9 is where editors write
// in place too; row 10 keeps an existing file untouched, since a run that can make no temporary
// (no inodes left, quota, descriptors) would likely fail half-way through writing in place.
#pragma once

namespace quarlock {

enum class output_plan {
    is_input,
    is_key_file,
    refuse,
    standard_output,
    in_place,
    create_in_place,
    replace,
    create
};

enum class path_holds { nothing, regular, directory, other };

struct output_facts {
    path_holds what = path_holds::nothing;
    bool is_input = false;
    bool is_key_file = false;
    bool is_standard_output = false;
    bool writable = false;       // the process may write the existing file
    bool other_links = false;    // st_nlink > 1
    bool magic_link = false;     // the path reaches a file its link text does not name
    int temporary_error = 0;     // 0 once a temporary is made, else why it could not be
    bool rename_refused = false; // the directory refuses to rename or remove its entries
    bool metadata_kept = false;  // the temporary carries everything that guards the file
};

// The table above, row by row.
output_plan decide_output(const output_facts& f);

// Whether the plan needs a temporary; the facts from row 9 on are gathered only then.
constexpr bool plan_may_use_temporary(const output_facts& f) {
    return f.what == path_holds::nothing ||
           (f.what == path_holds::regular && !f.is_input && !f.is_key_file &&
            !f.is_standard_output && f.writable && !f.other_links && !f.magic_link);
}

}  // namespace quarlock
