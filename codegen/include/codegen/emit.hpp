// Code emission: placed tile programs to instruction words.
#pragma once
