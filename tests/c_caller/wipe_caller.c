/* A careful C caller of the library: it makes the calls of one step, wipes its own key, objects
 * and buffers, and exits; the secrets test dumps it at exit and looks for round keys. Usage:
 * wipe_caller STEP KEY_HEX, STEP one of the names in steps[] below. The objects live on the heap,
 * so that the stack holds only what the library's frames left there. After every library call
 * the vector registers are stored into memory (on x86-64), so that a round key left in one shows
 * in the dump too. The key comes from the command line: a key made by a formula here would be a
 * constant table in the program's read-only data. Prints the results of the calls. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quarlock/quarlock.h>

enum { data_bytes = 1500, captures = 64, capture_bytes = 32 * 64 };

/* Where the registers go after each call; one place per call, so none overwrites another. */
static unsigned char register_store[captures][capture_bytes];
static unsigned capture_count = 0;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx"))) static void store_ymm(unsigned char* to) {
    __asm__ __volatile__(
        "vmovdqu %%ymm0, 0(%0)\n vmovdqu %%ymm1, 32(%0)\n vmovdqu %%ymm2, 64(%0)\n"
        "vmovdqu %%ymm3, 96(%0)\n vmovdqu %%ymm4, 128(%0)\n vmovdqu %%ymm5, 160(%0)\n"
        "vmovdqu %%ymm6, 192(%0)\n vmovdqu %%ymm7, 224(%0)\n vmovdqu %%ymm8, 256(%0)\n"
        "vmovdqu %%ymm9, 288(%0)\n vmovdqu %%ymm10, 320(%0)\n vmovdqu %%ymm11, 352(%0)\n"
        "vmovdqu %%ymm12, 384(%0)\n vmovdqu %%ymm13, 416(%0)\n vmovdqu %%ymm14, 448(%0)\n"
        "vmovdqu %%ymm15, 480(%0)\n"
        :
        : "r"(to)
        : "memory");
}

__attribute__((target("avx512f"))) static void store_zmm(unsigned char* to) {
    __asm__ __volatile__(
        "vmovdqu64 %%zmm0, 0(%0)\n vmovdqu64 %%zmm1, 64(%0)\n vmovdqu64 %%zmm2, 128(%0)\n"
        "vmovdqu64 %%zmm3, 192(%0)\n vmovdqu64 %%zmm4, 256(%0)\n vmovdqu64 %%zmm5, 320(%0)\n"
        "vmovdqu64 %%zmm6, 384(%0)\n vmovdqu64 %%zmm7, 448(%0)\n vmovdqu64 %%zmm8, 512(%0)\n"
        "vmovdqu64 %%zmm9, 576(%0)\n vmovdqu64 %%zmm10, 640(%0)\n vmovdqu64 %%zmm11, 704(%0)\n"
        "vmovdqu64 %%zmm12, 768(%0)\n vmovdqu64 %%zmm13, 832(%0)\n vmovdqu64 %%zmm14, 896(%0)\n"
        "vmovdqu64 %%zmm15, 960(%0)\n vmovdqu64 %%zmm16, 1024(%0)\n vmovdqu64 %%zmm17, 1088(%0)\n"
        "vmovdqu64 %%zmm18, 1152(%0)\n vmovdqu64 %%zmm19, 1216(%0)\n vmovdqu64 %%zmm20, 1280(%0)\n"
        "vmovdqu64 %%zmm21, 1344(%0)\n vmovdqu64 %%zmm22, 1408(%0)\n vmovdqu64 %%zmm23, 1472(%0)\n"
        "vmovdqu64 %%zmm24, 1536(%0)\n vmovdqu64 %%zmm25, 1600(%0)\n vmovdqu64 %%zmm26, 1664(%0)\n"
        "vmovdqu64 %%zmm27, 1728(%0)\n vmovdqu64 %%zmm28, 1792(%0)\n vmovdqu64 %%zmm29, 1856(%0)\n"
        "vmovdqu64 %%zmm30, 1920(%0)\n vmovdqu64 %%zmm31, 1984(%0)\n"
        :
        : "r"(to)
        : "memory");
}
#endif

/* Called right after a library call returns, before the caller's own code can use the registers. */
static void capture_registers(void) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    unsigned char* to;
    if (capture_count == captures) exit(5);
    to = register_store[capture_count++];
    if (__builtin_cpu_supports("avx512f")) {
        store_zmm(to);
    } else if (__builtin_cpu_supports("avx")) {
        store_ymm(to);
    } else {
        __asm__ __volatile__(
            "movdqu %%xmm0, 0(%0)\n movdqu %%xmm1, 16(%0)\n movdqu %%xmm2, 32(%0)\n"
            "movdqu %%xmm3, 48(%0)\n movdqu %%xmm4, 64(%0)\n movdqu %%xmm5, 80(%0)\n"
            "movdqu %%xmm6, 96(%0)\n movdqu %%xmm7, 112(%0)\n movdqu %%xmm8, 128(%0)\n"
            "movdqu %%xmm9, 144(%0)\n movdqu %%xmm10, 160(%0)\n movdqu %%xmm11, 176(%0)\n"
            "movdqu %%xmm12, 192(%0)\n movdqu %%xmm13, 208(%0)\n movdqu %%xmm14, 224(%0)\n"
            "movdqu %%xmm15, 240(%0)\n"
            :
            : "r"(to)
            : "memory");
    }
#endif
}

#define CALL(result, call)   \
    do {                     \
        result = (call);     \
        capture_registers(); \
    } while (0)

static void wipe(void* p, size_t n) {
    volatile unsigned char* b = (volatile unsigned char*)p;
    size_t i;
    for (i = 0; i < n; ++i) b[i] = 0;
}

static const char* const steps[] = {
    "encrypt_buffer",    "decrypt_buffer",    "encryptor_init",    "encryptor_update",
    "encryptor_final",   "encryptor_abort",   "encryptor_refused", "decryptor_init",
    "decryptor_update",  "decryptor_final",   "decryptor_abort",   "decryptor_refused",
};

/* The step's calls; the objects and buffers are the caller's and wiped by main. */
static void run(const char* step, const uint8_t* key, size_t key_bytes, quarlock_encryptor* e,
                quarlock_encryptor* e_copy, quarlock_decryptor* d, quarlock_decryptor* d_copy,
                uint8_t* data, uint8_t* out) {
    size_t w = 1;
    int r, encrypting = strncmp(step, "encrypt", 7) == 0;
    const char* call = strchr(step, '_') + 1;
    if (strcmp(step, "encrypt_buffer") == 0) {
        CALL(r, quarlock_encrypt_buffer(key, key_bytes, data, data_bytes, out));
        printf("encrypt_buffer %d\n", r);
        return;
    }
    if (strcmp(step, "decrypt_buffer") == 0) {
        CALL(r, quarlock_decrypt_buffer(key, key_bytes, data, data_bytes, out));
        printf("decrypt_buffer %d\n", r);
        return;
    }
    CALL(r, encrypting ? quarlock_encryptor_init(e, key, key_bytes)
                       : quarlock_decryptor_init(d, key, key_bytes));
    printf("init %d\n", r);
    if (strcmp(call, "init") == 0) return;
    if (strcmp(call, "refused") == 0) {
        /* A moved copy, and the object passed as the other direction. */
        if (encrypting) {
            memcpy(e_copy, e, sizeof *e);
            CALL(r, quarlock_encryptor_update(e_copy, data, 100, out, &w));
            printf("update of a copy %d %zu\n", r, w);
            CALL(r, quarlock_decryptor_update((quarlock_decryptor*)(void*)e, data, 100, out, &w));
        } else {
            memcpy(d_copy, d, sizeof *d);
            CALL(r, quarlock_decryptor_final(d_copy, out, &w));
            printf("final of a copy %d %zu\n", r, w);
            CALL(r, quarlock_encryptor_final((quarlock_encryptor*)(void*)d, out, &w));
        }
        printf("the other direction %d %zu\n", r, w);
        return;
    }
    CALL(r, encrypting ? quarlock_encryptor_update(e, data, data_bytes, out, &w)
                       : quarlock_decryptor_update(d, data, data_bytes, out, &w));
    printf("update %d %zu\n", r, w);
    if (strcmp(call, "update") == 0) return;
    if (strcmp(call, "abort") == 0) {
        if (encrypting)
            quarlock_encryptor_abort(e);
        else
            quarlock_decryptor_abort(d);
        capture_registers();
        printf("abort\n");
        return;
    }
    CALL(r, encrypting ? quarlock_encryptor_final(e, out + w, &w)
                       : quarlock_decryptor_final(d, out + w, &w));
    printf("final %d %zu\n", r, w);
    /* On a closed object. */
    CALL(r, encrypting ? quarlock_encryptor_final(e, out, &w) : quarlock_decryptor_final(d, out, &w));
    printf("final again %d %zu\n", r, w);
}

int main(int argc, char** argv) {
    uint8_t key[32];
    size_t key_bytes, i, known = 0;
    quarlock_encryptor* e = malloc(2 * sizeof *e);
    quarlock_decryptor* d = malloc(2 * sizeof *d);
    uint8_t* data = malloc(data_bytes);
    uint8_t* out = malloc(2 * data_bytes + 2 * QUARLOCK_HELD_BYTES);
    if (argc != 3 || !e || !d || !data || !out) return 2;
    for (i = 0; i < sizeof steps / sizeof steps[0]; ++i) known |= strcmp(argv[1], steps[i]) == 0;
    key_bytes = strlen(argv[2]) / 2;
    if (!known || (key_bytes != 16 && key_bytes != 24 && key_bytes != 32)) return 2;
    for (i = 0; i < key_bytes; ++i) {
        unsigned v;
        if (sscanf(argv[2] + 2 * i, "%2x", &v) != 1) return 2;
        key[i] = (uint8_t)v;
    }
    memset(data, 'q', data_bytes);
    run(argv[1], key, key_bytes, e, e + 1, d, d + 1, data, out);
    /* The caller's own: the key, the objects (which hold a schedule while open) and the data. */
    wipe(key, sizeof key);
    wipe(e, 2 * sizeof *e);
    wipe(d, 2 * sizeof *d);
    wipe(data, data_bytes);
    wipe(out, 2 * data_bytes + 2 * QUARLOCK_HELD_BYTES);
    free(e);
    free(d);
    free(data);
    free(out);
    return 0;
}
