/*
 * Opens the host and runs the merge on it, returning its result as exit code.
 */
#include "platform/platform.h"
#include "run/run_merge.h"

int main(int argc, char** argv) {
  return bulkjoin::RunMerge(*bulkjoin::OpenHost(argc, argv));
}
