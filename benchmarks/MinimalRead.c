/* The floor of the command-line comparison: libmodbus reading the eight
 * temperature registers and nothing else.
 *   tq84-minimal-read DEVICE BAUD STATION */
#include <modbus/modbus.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s DEVICE BAUD STATION\n", argv[0]);
        return 1;
    }
    modbus_t *ctx = modbus_new_rtu(argv[1], atoi(argv[2]), 'N', 8, 1);
    if (!ctx || modbus_set_slave(ctx, atoi(argv[3])) != 0 || modbus_connect(ctx) != 0) {
        fprintf(stderr, "%s: %s\n", argv[1], modbus_strerror(errno));
        return 4;
    }
    uint16_t regs[8];
    const int n = modbus_read_registers(ctx, 0x0028, 8, regs);
    if (n == 8)
        for (int i = 0; i < 8; ++i)
            printf(i < 7 ? "%d " : "%d\n", (int16_t)regs[i]);
    else
        fprintf(stderr, "read: %s\n", modbus_strerror(errno));
    modbus_close(ctx);
    modbus_free(ctx);
    return n == 8 ? 0 : 2;
}
