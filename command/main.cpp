#include <unistd.h>

#include "command/copy_file.h"
#include "platform/process_setup.h"
#include "platform/system_calls.h"
#include "support/owned_text.h"

int main(int argc, char** argv) {
    PrepareProcess();

    if (argc != 3) {
        static_cast<void>(WriteAll(STDOUT_FILENO, "Please provide two command line arguments."));
        return 0;
    }
    const char* sourceFile = argv[1];
    const char* destinationFile = argv[2];

    if (const Failure err = CopyFile(sourceFile, destinationFile)) {
        // One write, so that the line arrives whole or not at all.
        OwnedText line;
        line.Reserve(err.Text().size() + 1);
        line.Append(err.Text());
        line.Append('\n');
        if (!line.LostBytes()) {
            static_cast<void>(WriteAll(STDOUT_FILENO, line.View()));
        } else if (WriteAll(STDOUT_FILENO, err.Text()) == 0) {
            static_cast<void>(WriteAll(STDOUT_FILENO, "\n"));
        }
    }
    return 0;
}
