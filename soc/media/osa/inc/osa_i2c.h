// I2C register access over the Linux I2C character devices "/dev/i2c-<n>".
// Device addresses are 7-bit.
#pragma once

#include <cstdint>

typedef struct {
    int fd;
} OSA_I2cHndl;

// The bus the board's chips sit on.
#define OSA_I2C_BUS_BOARD 2

int OSA_i2cOpen(OSA_I2cHndl* hndl, uint8_t instId);
int OSA_i2cClose(OSA_I2cHndl* hndl);
// For each i: write the register number regAddr[i], read one byte into value[i].
int OSA_i2cRead8(OSA_I2cHndl* hndl, uint16_t devAddr, uint8_t* regAddr, uint8_t* value, uint32_t count);
// For each i: write {regAddr[i], value[i]}.
int OSA_i2cWrite8(OSA_I2cHndl* hndl, uint16_t devAddr, uint8_t* regAddr, uint8_t* value, uint32_t count);
int OSA_i2cReadReg8(OSA_I2cHndl* hndl, uint16_t devAddr, uint8_t regAddr, uint8_t* value);
int OSA_i2cWriteReg8(OSA_I2cHndl* hndl, uint16_t devAddr, uint8_t regAddr, uint8_t value);
int OSA_i2cRawRead8(OSA_I2cHndl* hndl, uint16_t devAddr, uint8_t* value, uint32_t count);
int OSA_i2cRawWrite8(OSA_I2cHndl* hndl, uint16_t devAddr, uint8_t* value, uint32_t count);

// Hexadecimal text to a number: 0-9, A-F and a-f add their value, any other
// character adds nothing; every character shifts by four bits.
uint32_t OSA_hexToInt(const char* hex);
void OSA_i2cUsage(const char* prog);
// "<prog> -r <devAddr> [<reg> [<count>]]" reads registers of a device on the
// board's bus, "<prog> -w <devAddr> <reg> <value>" writes one and reads it back.
int OSA_i2cTestMain(int argc, char** argv);
