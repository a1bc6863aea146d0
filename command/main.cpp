#include <string>
#include <string_view>
#include <unistd.h>

#include "command/copy_file.h"
#include "platform/process_setup.h"
#include "platform/system_calls.h"

int main(int argc, char** argv) {
    PrepareProcess();

    if (argc != 3) {
        static_cast<void>(WriteAll(STDOUT_FILENO, "Please provide two command line arguments."));
        return 0;
    }
    const char* sourceFile = argv[1];
    const char* destinationFile = argv[2];

    if (const Failure err = CopyFile(sourceFile, destinationFile)) {
        static_cast<void>(WriteAll(STDOUT_FILENO, err.Text() + '\n'));
    }
    return 0;
}
