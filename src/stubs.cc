// stubs.cc: temporary weak definitions of every cross-module entry point,
// so that each module links while the others are being written. A real
// definition in its module overrides the weak one. Removed once every
// module is complete.
#include <cstdlib>

#include "vark.h"
#include "hash.h"
#include "filedef.h"
#include "dep.h"
#include "commands.h"
#include "job.h"
#include "rule.h"
#include "variable.h"

namespace vark {
// Gives each function and variable below a weak default that does next to nothing: functions with
// a result return the zero or null value of its type through {}, variables start out zeroed, and
// the few calls that must not come back abort. The linker uses a weak symbol only when no ordinary
// definition of the same symbol is linked in, so a finished module takes over entry by entry,
// whatever the order of the object files. The attribute also keeps the compiler from inlining a
// body that may be replaced.
#define W __attribute__((weak))

// Parameter types are part of a function's linker name, so a real definition replaces its stub
// only if the parameter list matches exactly. With one type changed it becomes another overload,
// and callers built against this signature still reach the stub.
W file_timestamp file_timestamp_cons(const char* fname, int64_t s, int ns) { return {}; }
W file_timestamp file_timestamp_now(int* resolution) { return {}; }
W void file_timestamp_sprintf(char* buf, file_timestamp ts) {}
W file_timestamp file_timestamp_stat_modtime(const char* fname, const struct stat& st) { return {}; }
// The linker name of a variable carries no type, so the linker does not notice when two
// definitions disagree. Including the shared header in both places is what lets the compiler check
// them.
W volatile sig_atomic_t db_level;
W void debug_line(int level, unsigned depth, const char* fmt, ...) {}
W void message(int prefix, const char* fmt, ...) {}
W void error(const floc* flocp, const char* fmt, ...) {}
// Aborts instead of returning, because callers carry on as if control never comes back:
// assign_variable_definition calls it for an empty name and then uses that name without another
// test.
W void fatal(const floc* flocp, const char* fmt, ...) { abort(); }
W void perror_with_name(const char* str, const char* name) {}
W void pfatal_with_name(const char* name) { abort(); }
// The allocators hand back null, which is enough to link but not to run: define_variable_in_set
// fills in the new record, and joined_value copies into the new text, without looking at the
// pointer first.
W void* xmalloc(size_t size) { return {}; }
W void* xcalloc(size_t size) { return {}; }
W void* xrealloc(void* ptr, size_t size) { return {}; }
W char* xstrdup(const char* text) { return {}; }
W char* xstrndup(const char* text, size_t length) { return {}; }
// Both size helpers give 0 whatever the operands. For texts of 3 and 4 characters append_in_place
// needs 3 + 4 + 2 = 9 bytes and would compute 0, so the real helpers have to arrive together with
// the real allocators.
W size_t size_add(size_t a, size_t b) { return {}; }
W size_t size_mul(size_t a, size_t b) { return {}; }
// checked_length relies on this not returning: its next statement narrows to int32_t a length just
// found too large for it.
W void out_of_memory() { abort(); }
W const char* concat(unsigned n, ...) { return {}; }
W const char* lindex(const char* s, const char* limit, int c) { return {}; }
W char* next_token(const char* s) { return {}; }
W char* end_of_token(const char* s) { return {}; }
W char* find_next_token(const char** ptr, size_t* lengthptr) { return {}; }
W void print_spaces(unsigned n) {}
W int alpha_compare(const void* v1, const void* v2) { return {}; }
W void user_access() {}
W void vark_access() {}
W void child_access() {}
W void close_stdout() {}
W void collapse_continuations(char* line) {}
W void strcache_init() {}
W const char* strcache_add(const char* text) { return {}; }
W const char* strcache_add_len(const char* text, size_t length) { return {}; }
W int strcache_iscached(const char* text) { return {}; }
W void strcache_print_stats(const char* prefix) {}
W const char* program;
W const char* directory_before_chdir;
W const char* starting_directory;
W unsigned int varklevel;
W sigset_t fatal_signal_set;
W int rebuilding_varkfiles;
W int clock_skew_detected;
W file* default_file;
// A borrowed pointer: undefine_variable_in_set sets it back to null when it releases the record,
// so readers must allow for null after an undefine as well as at start-up.
W variable* default_goal_var;
W int just_print_flag;
W int silent_flag;
W int ignore_errors_flag;
W int keep_going_flag;
W int print_data_base_flag;
W int question_flag;
W int touch_flag;
W int always_vark_flag;
W int always_vark_set;
W int env_overrides;
W int no_builtin_rules_flag;
W int no_builtin_variables_flag;
W int print_version_flag;
W int print_directory_flag;
W int inhibit_print_directory_flag;
W int warn_undefined_variables_flag;
W int check_symlink_flag;
W int posix_pedantic;
W int second_expansion;
W int one_shell;
W int not_parallel;
W int snapped_deps;
W int all_secondary;
// variable.cc defines the same name without the attribute, so that definition is the one used
// wherever both are linked.
W int export_all_variables;
W char cmd_prefix;
W unsigned int job_slots;
W unsigned int default_job_slots;
W double max_load_average;
W double default_load_average;
W stack_limit_pair stack_limit;
W void log_working_directory(int entering) {}
W void print_version() {}
W void print_data_base() {}
// Must end the process, as callers hand over a final status. abort ends it by a signal, so the
// status argument is lost while the stub is in use.
W void die(int status) { abort(); }
W void decode_env_switches(const char* envar, size_t len) {}
W const char* define_varkflags(int all, int varkfile) { return {}; }
W volatile sig_atomic_t fatal_signal_pending;
W void handle_pending_fatal_signal() {}
W const char* version_string;
W const char* vark_host;
W void hash_init_directories() {}
W int file_exists_p(const char* name) { return {}; }
W int dir_file_exists_p(const char* dirname, const char* filename) { return {}; }
W void file_impossible(const char* filename) {}
W int file_impossible_p(const char* filename) { return {}; }
W const char* dir_name(const char* dir) { return {}; }
W void print_dir_data_base() {}
W void dir_setup_glob(glob_t* gl) {}
W void construct_vpath_list(char* pattern, char* dirpath) {}
W void build_vpath_lists() {}
W const char* vpath_search(const char* file, file_timestamp* mtime_ptr, unsigned int* vpath_index, unsigned int* path_index) { return {}; }
W int gpath_search(const char* dir, size_t len) { return {}; }
W void print_vpath_data_base() {}
W int ar_name(const char* name) { return {}; }
W void ar_parse_name(const char* name, char** arname_p, char** memname_p) {}
W int ar_touch(const char* name) { return {}; }
W time_t ar_member_date(const char* name) { return {}; }
W nameseq* ar_glob(const char* arname, const char* member_pattern, size_t size) { return {}; }
W const floc* reading_file;
W const floc** expanding_var;
W dep* read_all_varkfiles(const char** varkfiles) { return {}; }
W int eval_varkfile(const char* filename, int flags) { return {}; }
W void eval_buffer(char* buffer) {}
W void construct_include_path(const char** arg_dirs) {}
W char* find_percent(char* pattern) { return {}; }
W const char* find_percent_cached(const char** string) { return {}; }
W char* tilde_expand(const char* name) { return {}; }
W char* find_char_unquote(char* string, int stop1, int stop2, int blank, int ignorevars) { return {}; }
W void remove_comments(char* line) {}
W unsigned int nesting_depth;
// initialize_file_variables calls this before each climb to a parent target, so with an empty body
// nothing bounds that recursion.
W void enter_nesting() {}
W void hash_init_function_table() {}
W void set_default_suffixes() {}
W void install_default_suffix_rules() {}
W void install_default_implicit_rules() {}
W void define_default_variables() {}
W void remote_setup() {}
W void remote_cleanup() {}
W int start_remote_job_p(int first_p) { return {}; }
// Stubs with out parameters leave them unwritten, so the caller's variables keep whatever they
// held before the call.
W int remote_status(int* exit_code_ptr, int* signal_ptr, int* coredump_ptr, int block) { return {}; }
W int remote_kill(int id, int sig) { return {}; }
W void block_remote_children() {}
W void unblock_remote_children() {}
W void* hash_deleted_item;
W uint64_t round_up_2(uint64_t n) { return {}; }
W void hash_init(hash_table* ht, uint64_t size, hash_func_t hash_1, hash_func_t hash_2, hash_cmp_func_t hash_cmp) {}
W void hash_load(hash_table* ht, void* item_table, uint64_t cardinality, size_t size) {}
W void hash_free_items(hash_table* ht) {}
W void hash_delete_items(hash_table* ht) {}
W void hash_free(hash_table* ht, int free_items) {}
// Null is not the answer for a missing key. define_variable_in_set dereferences the result at once
// and expects the address of a slot, occupied or vacant, so defining a variable needs the real
// table code.
W void** hash_find_slot(hash_table* ht, const void* key) { return {}; }
W void* hash_find_item(hash_table* ht, const void* key) { return {}; }
W void* hash_insert(hash_table* ht, const void* item) { return {}; }
W void** hash_insert_at(hash_table* ht, const void* item, void** slot) { return {}; }
W void* hash_delete(hash_table* ht, const void* item) { return {}; }
W void* hash_delete_at(hash_table* ht, void** slot) { return {}; }
W void hash_map(hash_table* ht, hash_map_func_t map) {}
W void hash_map_arg(hash_table* ht, hash_map_arg_func_t map, void* arg) {}
W void** hash_dump(hash_table* ht, void** vector_0, qsort_cmp_t compare) { return {}; }
W void hash_print_stats(hash_table* ht, FILE* out_file) {}
W uint64_t hash_text_1(const char* text) { return {}; }
W uint64_t hash_text_2(const char* text) { return {}; }
W uint64_t hash_text_n_1(const char* text, size_t n) { return {}; }
W uint64_t hash_text_n_2(const char* text, size_t n) { return {}; }
W int compare_text(const char* a, const char* b) { return {}; }
W int compare_text_n(const char* a, const char* b, size_t n) { return {}; }
W file* suffix_file;
W void init_hash_files() {}
W file* lookup_file(const char* name) { return {}; }
W file* enter_file(const char* name) { return {}; }
W void rehash_file(file* from, const char* to_hname) {}
W void rename_file(file* from, const char* to_hname) {}
W void print_prereqs(const dep* deps) {}
W void print_file_data_base() {}
W void verify_file_data_base() {}
W void file_table_map(void (*fn)(file* f, void* arg), void* arg) {}
W file** file_table_dump() { return {}; }
W dep* split_prereqs(char* text) { return {}; }
W dep* enter_prereqs(dep* deps, const char* stem) { return {}; }
W void snap_deps() {}
W void remove_intermediates(int sig) {}
W void set_command_state(file* f, cmd_state state) {}
W file_timestamp f_mtime(file* f, int search) { return {}; }
W file_timestamp name_mtime(const char* name) { return {}; }
W const char* library_search(const char* lib, file_timestamp* mtime_ptr) { return {}; }
W int touch_file(file* f) { return {}; }
W void revark_file(file* f) {}
W unsigned int commands_started;
W int update_goal_chain(dep* goals) { return {}; }
W void notice_finished_file(file* f) {}
W int try_implicit_rule(file* f, unsigned int depth) { return {}; }
W const char* dep_name_of(const dep* d) { return {}; }
W nameseq* parse_file_seq(char** stringp, size_t size, int stopchar, const char* prefix, int flags) { return {}; }
W vark_word_type get_next_mword(char* buffer, const char* delim, char** startp, size_t* length) { return {}; }
W dep* copy_dep_chain(const dep* d) { return {}; }
W void free_dep_chain(dep* d) {}
W void free_ns_chain(nameseq* n) {}
W volatile sig_atomic_t handling_fatal_signal;
W void chop_commands(commands* cmds) {}
W void execute_file_commands(file* f) {}
W void print_commands(const commands* cmds) {}
W void delete_target(file* f, const char* on_behalf_of) {}
W void delete_child_targets(child* c) {}
W void fatal_error_signal(int sig) {}
W void set_file_variables(file* f) {}
W child* children;
W child* waiting_jobs;
W unsigned int job_slots_used;
W unsigned int jobserver_tokens;
W int job_rfd;
W int job_fds[2];
W unsigned int master_job_slots;
W stringlist* jobserver_fds;
W pid_t shell_function_pid;
W volatile sig_atomic_t shell_function_completed;
W const char* default_shell;
W void new_job(file* f) {}
W void reap_children(int block, int err) {}
W void start_waiting_jobs() {}
W void child_handler(int sig) {}
W void block_sigs() {}
W void unblock_sigs() {}
W const char* pid2str(pid_t pid) { return {}; }
W void setup_job_slots() {}
W void clean_jobserver(int status) {}
W int load_too_high() { return {}; }
W char** construct_command_argv(char* line, char** restp, file* f, int cmd_flags) { return {}; }
W int is_bourne_compatible_shell(const char* path) { return {}; }
W pid_t start_child(int stdin_fd, int stdout_fd, char** argv, char** envp, int keep_jobserver) { return {}; }
W void exec_command(char** argv, char** envp) { abort(); }
W rule* pattern_rules;
W rule* last_pattern_rule;
W unsigned int num_pattern_rules;
W unsigned int max_pattern_targets;
W unsigned int max_pattern_deps;
W unsigned int max_pattern_dep_length;
W unsigned int maxsuffix;
W void create_pattern_rule(const char** targets, const char** target_percents, unsigned int n, int terminal, dep* deps, commands* cmds, int override) {}
W void install_pattern_rule(const pspec* p, int terminal) {}
W int new_pattern_rule(rule* r, int override) { return {}; }
W void convert_to_pattern() {}
W void count_implicit_rule_limits() {}
W void freerule(rule* r, rule* lastrule) {}
W void print_rule_data_base() {}
// variable.cc holds the ordinary definition, zeroed in the same way. init_hash_global_variable_set
// then sets up the table with its hash and comparison functions, and has to run before the first
// lookup or definition.
W variable_set global_variable_set;
// Zeroed, this link would have no set. The definition in variable.cc points at global_variable_set
// from the start, and current_variable_set_list there starts at this link's address, so the chain
// is in place before any code runs.
W variable_set_list global_setlist;
W variable_set_list* current_variable_set_list;
// target_environment tests name and value for null before using this record. While both are null,
// a SHELL marked v_noexport is simply left out of the child's environment.
W variable shell_var;
W void init_hash_global_variable_set() {}
// do_variable_definition writes to the returned record without a null test. The definition in
// variable.cc meets that by returning a record even when a stronger origin keeps the new value
// out.
W variable* define_variable_in_set(const char* name, size_t length, const char* value, variable_origin origin, int recursive, variable_set* set, const floc* flocp) { return {}; }
W variable* define_variable_for_file(const char* name, size_t length, const char* value, variable_origin origin, int recursive, file* f) { return {}; }
W void undefine_variable_in_set(const char* name, size_t length, variable_origin origin, variable_set* set) {}
W variable* lookup_variable(const char* name, size_t length) { return {}; }
W variable* lookup_variable_in_set(const char* name, size_t length, const variable_set* set) { return {}; }
W void initialize_file_variables(file* f, int reading) {}
W variable_set_list* create_new_variable_set() { return {}; }
W void free_variable_set(variable_set_list* list) {}
W variable_set_list* push_new_variable_scope() { return {}; }
W void pop_variable_scope() {}
W void merge_variable_set_lists(variable_set_list** setlist0, variable_set_list* setlist1) {}
W pattern_var* create_pattern_var(const char* target, const char* suffix) { return {}; }
W pattern_var* lookup_pattern_var(pattern_var* start, const char* name) { return {}; }
W void print_variable_data_base() {}
W void print_file_variables(const file* f) {}
W void print_variable_set(variable_set* set, const char* prefix) {}
W const char* origin_word(variable_origin origin) { return {}; }
// Null is also the regular answer for a line that defines nothing, so with the stub no line is a
// definition. *flavor is left unset in that case and may be read only after a non-null result.
W char* parse_variable_definition(const char* line, variable_flavor* flavor) { return {}; }
W variable* assign_variable_definition(variable* v, char* line) { return {}; }
W variable* try_variable_definition(const floc* flocp, char* line, variable_origin origin, int target_var) { return {}; }
W variable* do_variable_definition(const floc* flocp, const char* name, const char* value, variable_origin origin, variable_flavor flavor, int target_var) { return {}; }
W void define_automatic_variables() {}
// lookup_variable returns this result as its own for a record flagged special, so null here would
// make a defined variable look undefined. The definition in variable.cc hands back the record it
// was given.
W variable* lookup_special_var(variable* v) { return {}; }
W variable* set_special_var(variable* v) { return {}; }
W char** target_environment(file* f) { return {}; }
W char* variable_buffer;
W size_t variable_buffer_length;
W char* variable_buffer_output(char* ptr, const char* string, size_t length) { return {}; }
W char* initialize_variable_output() { return {}; }
W char* variable_expand_string(char* line, const char* string, int64_t length) { return {}; }
W char* variable_expand(const char* line) { return {}; }
W char* variable_expand_for_file(const char* line, file* f) { return {}; }
W char* allocated_variable_expand_for_file(const char* line, file* f) { return {}; }
// The real function must return heap text even when the result is empty:
// assign_variable_definition reads its first character, and try_variable_definition frees it.
W char* expand_argument(const char* str, const char* end) { return {}; }
// target_environment measures the result with strlen and frees it afterwards, so the real function
// owes it a heap string of its own.
W char* recursively_expand_for_file(variable* v, file* f) { return {}; }
W void install_variable_buffer(char** bufp, size_t* lenp) {}
W void restore_variable_buffer(char* buf, size_t len) {}
W void warn_undefined(const char* name, size_t length) {}
W int handle_function(char** op, const char** stringp) { return {}; }
W char* subst_expand(char* o, const char* text, const char* subst, const char* replace, size_t slen, size_t rlen, int by_word) { return {}; }
W char* patsubst_expand_pat(char* o, const char* text, const char* pattern, const char* replace, const char* pattern_percent, const char* replace_percent) { return {}; }
W char* patsubst_expand(char* o, const char* text, char* pattern, char* replace) { return {}; }
W int pattern_matches(const char* pattern, const char* percent, const char* str) { return {}; }

}  // namespace vark
