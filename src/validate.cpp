#include "validate.hpp"
