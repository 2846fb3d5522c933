#include "platform/fake/fixed_folders.hpp"
