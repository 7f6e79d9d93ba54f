// The board root mfwusecase runs in: named, and nobody else's board side.
#pragma once

#include <string>

namespace mfwusecase {

// Whether the caller named the board root (KCAP_BOARD_ROOT set, not empty).
// Without one the board's platform start-up, which runs before main and
// installs its models on KCAP_BOARD_ROOT or else on the board root of the
// user's virtual PC, is given a scratch folder of its own (removed when the
// process ends), so that it touches no board root the caller did not name.
bool boardRootNamed();

// A board program holds its board device node (the board root's dev/ entry
// whose name holds "kcap") locked for as long as it runs; the lock goes with
// the process, so a node an ended program left behind is free. This takes the
// same lock on every such node (creating dev/kcap_ep0, the node the board's
// platform start-up makes, when there is none) and keeps it until the process
// ends, so that a second mfwusecase on the same root is refused as well.
// Returns an empty string, or why the root cannot be used; *taken is true
// when another process holds a node.
std::string claimBoardRoot(const std::string& root, bool* taken);

}  // namespace mfwusecase
