#include "app/kalmo_main.h"

int main(int argc, char** argv) { return kalmo::KalmoMain(argc, argv); }
