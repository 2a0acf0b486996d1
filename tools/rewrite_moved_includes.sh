#!/usr/bin/env bash
# Rewrites includes of headers that moved between folders of src/ (so that
# the layers run one way, see src/LAYERS) to their new paths, in the files
# given or, without arguments, in every source under src/, tests/ and bench/;
# in the lower folders' own sources, includes of a higher folder's header
# whose calls a seam of theirs now declares become includes of the seam.
# Each rewritten line's include block is sorted again with clang-format, so
# code merged from before the moves comes out as if written after them; run
# tools/check_layers.sh afterwards for what a rewrite cannot mend.
set -euo pipefail
cd "$(dirname "$0")/.."

# old path (rooted at src/)             new path
moves='
foundation/coding.h                     platform/coding.h
formats/name_engine.h                   foundation/name_engine.h
formats/name_engine_internal.h          foundation/name_engine_internal.h
logging/mini_dumper.h                   foundation/mini_dumper.h
logging/signal_log.h                    foundation/signal_log.h
foundation/synchronized_container.h     logging/synchronized_container.h
foundation/bounded_buffer.h             logging/bounded_buffer.h
foundation/task_lock_error.h            database/task_lock_error.h
foundation/path_helpers.h               storage_io/path_helpers.h
foundation/qo_helpers.h                 storage_io/qo_helpers.h
pool/interrupt_checker.h                storage_io/interrupt_checker.h
logging/log_execution_summary.h         jobs/log_execution_summary.h
logging/report_error.h                  jobs/report_error.h
logging/send_mail.h                     transport/send_mail.h
vault_protocol/object_state.h           database/object_state.h
jobs/activity_entry.h                   database/activity_entry.h
jobs/remote_satellite_cmd.h             vault_protocol/remote_satellite_cmd.h
jobs/copy_request.h                     vault_protocol/copy_request.h
jobs/totals.h                           vault_protocol/totals.h
jobs/oper_request.h                     storage_locations/oper_request.h
jobs/progress.h                         logging/progress.h
config/local_settings.h                 database/local_settings.h
storage_io/transaction_log.h            formats/transaction_log.h
config/vault_config.h                   storage_locations/vault_config.h
config/config_file_testing.h            tests/support/config_file_testing.h
database/safeset_object.h               formats/safeset_object.h
storage_locations/administrator_session.h database/administrator_session.h
'

# Headers that stay where they are but are reached from the folders below
# them through a seam header (src/LAYERS): rewritten in the non-test sources
# of the folder named only.
# folder        old path                new path
seams='
src/foundation/ logging/log_show.h      foundation/log_call.h
src/storage_io/ logging/log_show.h      foundation/log_call.h
src/config/     logging/log_show.h      foundation/log_call.h
src/storage_io/ media/media_device.h    storage_io/media_calls.h
src/storage_io/ media/directory_chain.h storage_io/media_calls.h
src/storage_locations/ media/directory_chain.h storage_io/media_calls.h
src/database/   jobs/job_submission.h   database/job_calls.h
src/formats/    jobs/job_submission.h   database/job_calls.h
src/formats/    jobs/process_services.h database/job_calls.h
src/vault_protocol/ jobs/process_services.h database/job_calls.h
'

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- src tests bench | grep -E '\.(h|hpp|cpp|cc|inc)$')
fi

include_rewrite() {
  echo "s|^\\([[:space:]]*#[[:space:]]*include[[:space:]]*\"\\)${1//./\\.}\"|\\1${2}\"|"
}
sed_args=()
while read -r old new; do
  [ -n "$old" ] || continue
  sed_args+=(-e "$(include_rewrite "$old" "$new")")
done <<<"$moves"

# Only files that name an old path need the rewrite.
patterns=()
while read -r old _; do [ -n "$old" ] && patterns+=(-e "\"$old\""); done <<<"$moves"
mapfile -t candidates < <(grep -lF "${patterns[@]}" -- "${files[@]}" 2>/dev/null || true)
while read -r folder old _; do
  [ -n "$folder" ] || continue
  in_folder=()
  for file in "${files[@]}"; do
    case "$file" in *_test.cpp) ;; "$folder"*) in_folder+=("$file") ;; esac
  done
  [ ${#in_folder[@]} -eq 0 ] || mapfile -t -O "${#candidates[@]}" candidates < <(grep -lF "\"$old\"" -- "${in_folder[@]}" || true)
done <<<"$seams"
files=()
[ ${#candidates[@]} -eq 0 ] || mapfile -t files < <(printf '%s\n' "${candidates[@]}" | sort -u)

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
for file in "${files[@]}"; do
  [ -f "$file" ] || continue
  file_args=("${sed_args[@]}")
  case "$file" in
    *_test.cpp) ;;
    *)
      while read -r folder old new; do
        [ -n "$folder" ] || continue
        case "$file" in "$folder"*) file_args+=(-e "$(include_rewrite "$old" "$new")") ;; esac
      done <<<"$seams"
      ;;
  esac
  sed "${file_args[@]}" "$file" >"$tmp"
  # Two seam rewrites may leave the same include twice.
  awk '!/^#include "(storage_io\/media_calls|foundation\/log_call|database\/job_calls)\.h"/ || !seen[$0]++' "$tmp" >"$tmp.1" && mv "$tmp.1" "$tmp"
  if ! cmp -s "$file" "$tmp"; then
    # The changed lines (numbered in the new text), for clang-format to sort their blocks.
    mapfile -t lines < <(diff "$file" "$tmp" | sed -n 's/^[0-9,]*c\([0-9]*\).*$/\1/p')
    cat "$tmp" >"$file"
    line_args=()
    for n in "${lines[@]}"; do line_args+=("--lines=$n:$n"); done
    if command -v clang-format >/dev/null && [ ${#line_args[@]} -gt 0 ]; then
      clang-format -i "${line_args[@]}" "$file"
    fi
    echo "rewrote $file"
  fi
done
