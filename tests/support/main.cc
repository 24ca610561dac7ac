// The main of test binaries that start their own children.
#include "support/role.h"

int main(int argc, char** argv) { return hwsched::testing::runRoleOrTests(argc, argv); }
