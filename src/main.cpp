#include "lifecycle/entry.hpp"

int main(int argc, char** argv) { return ovra::lifecycle::runMain(argc, argv); }
