#include "launcher/target_claim.h"

#include "base/messages.h"
#include "base/report.h"
#include "base/text.h"
#include "platform/platform.h"

// The directory that holds the run directory, named in the refusal.
[[noreturn]] static void report_shared_temporary_directory(const char16_t *target_directory) {
  char16_t temp_directory[PATH_CAPACITY];
  copy_text(temp_directory, target_directory, PATH_CAPACITY);
  for (size_t i = text_length(temp_directory); i > 1; --i)
    if (temp_directory[i - 1] == path_separator()) {
      temp_directory[i - 1] = 0;
      break;
    }
  report_path_error(SHARED_TEMP_FORMAT, temp_directory);
}

// The run directory is made, and known to be ours alone, before anything goes into it. Missing
// directories above it are made only when it cannot be made at once.
static bool claim_target_directory(Unpacking *unpacking, void *context) {
  auto *claim = static_cast<TargetClaim *>(context);
  const char16_t *target_directory = claim->run->target_directory;
  RunDirectory run_directory = NO_RUN_DIRECTORY;
  RunDirectoryClaim outcome = claim_run_directory(target_directory, claim->record, &run_directory);
  if (outcome == RunDirectoryClaim::failed) {
    create_target_parents(unpacking);
    outcome = claim_run_directory(target_directory, claim->record, &run_directory);
  }
  if (outcome != RunDirectoryClaim::claimed && keep_target_failure(unpacking, last_system_error()))
    return false;
  if (outcome == RunDirectoryClaim::shared) report_shared_temporary_directory(target_directory);
  if (outcome != RunDirectoryClaim::claimed)
    report_path_error(OPEN_FAILURE_FORMAT, entry_being_unpacked(unpacking));
  take_target_claim(unpacking, run_directory);
  claim->run->target_run_directory = run_directory;
  claim->run->target_directory_claimed = true;
  return true;
}

void claim_before_first_file(Unpacking *unpacking, TargetClaim *claim) {
  claim_target_through(unpacking, claim_target_directory, claim);
}
