#include "tool/output.hpp"

namespace quarlock {

outcome open_output(const native_char* path, const input_file& input, const file_identity* key_file,
                    output_file& out) {
    // An empty name is no file; refused before anything is read.
    if (path[0] == 0) return outcome::output_unopened;
    output_facts f;
    output_kind temporary_kind = output_kind::none;
    if (const outcome o =
            platform::gather_output_facts(path, input, key_file, f, out, temporary_kind);
        o != outcome::ok)
        return o;

    const output_plan plan = decide_output(f);
    if (plan != output_plan::replace && plan != output_plan::create)
        platform::drop_unused_temporary(out, plan == output_plan::create_in_place);
    switch (plan) {
        case output_plan::is_input: return outcome::output_is_input;
        case output_plan::is_key_file: return outcome::output_is_key_file;
        case output_plan::refuse: return outcome::output_unopened;
        case output_plan::standard_output:
            out.kind = output_kind::standard_output;
            return platform::open_standard_output(out);
        case output_plan::in_place: {
            if (const outcome o = platform::open_in_place(path, out); o != outcome::ok) return o;
            out.kind = output_kind::in_place;
            // Looked at again on the open file, which cannot change under us.
            if (same_file(out.identity, input.identity)) return outcome::output_is_input;
            if (key_file && same_file(out.identity, *key_file)) return outcome::output_is_key_file;
            return outcome::ok;
        }
        case output_plan::create_in_place:
            if (const outcome o = platform::create_in_place(out); o != outcome::ok) return o;
            out.kind = output_kind::in_place;
            out.created = true;
            return outcome::ok;
        case output_plan::replace:
        case output_plan::create:
            out.kind = temporary_kind;
            out.replaces = plan == output_plan::replace;
            return platform::use_temporary(out);
    }
    return outcome::output_unopened;
}

outcome finish_output(output_file& out) {
    bool ok = true;
    switch (out.kind) {
        case output_kind::temporary:
        case output_kind::named_temporary: ok = platform::put_temporary_in_place(out); break;
        case output_kind::in_place:
            ok = platform::cut_to_written(out, true);
            if (out.regular) ok = platform::sync_output(out) && ok;
            break;
        case output_kind::standard_output: platform::keep_standard_output(out); break;
        case output_kind::none: break;
    }
    ok = platform::close_output(out) && ok;
    return ok ? outcome::ok : outcome::write_failed;
}

void abandon_output(output_file& out) {
    switch (out.kind) {
        case output_kind::temporary:
        case output_kind::named_temporary: platform::drop_temporary(out); break;
        case output_kind::in_place:
            if (out.created)
                platform::remove_created(out);
            else
                platform::cut_to_written(out, false);
            break;
        case output_kind::standard_output: platform::restore_standard_output(out); break;
        case output_kind::none: break;
    }
    platform::close_output(out);
}

}  // namespace quarlock
