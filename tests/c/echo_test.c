/* A C99 program that uses kavra through kavra.h alone, against a live echo
 * peer: usage echo_test HOST PORT (kavra_with_server supplies both).
 * Prints each failed check and exits 1 when there was any. */
#include <kavra/kavra.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

#define CHECK(condition)                                                                 \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition);      \
            ++failures;                                                                  \
        }                                                                                \
    } while (0)

#define CHECK_CODE(call, expected)                                                       \
    do {                                                                                 \
        const int got_ = (call);                                                         \
        if (got_ != (expected)) {                                                        \
            fprintf(stderr, "%s:%d: %s returned %d (%s), expected %s\n", __FILE__,       \
                    __LINE__, #call, got_, kavra_strerror(got_), #expected);             \
            ++failures;                                                                  \
        }                                                                                \
    } while (0)

static unsigned char body[KAVRA_MAX_PDU_LENGTH + 1];
static unsigned char echoed[KAVRA_MAX_PDU_LENGTH];

static void fill(uint32_t size, unsigned char seed) {
    uint32_t i;
    for (i = 0; i < size; ++i) {
        body[i] = (unsigned char)(seed + i * 7u);
    }
}

/* The codes, their ASCII texts, and the GBK texts SendPdu's errors carry. */
static void check_texts(void) {
    static const char null_pdu[] = "KavraClientThread::SendPdu\xB7\xA2\xCF\xD6\xB2\xCE\xCA\xFD"
                                   "pdu\xCE\xAA\xBF\xD5\xA1\xA3";
    static const char too_long[] = "KavraClientThread::SendPdu\xB7\xA2\xCF\xD6\xB2\xCE\xCA\xFD"
                                   "size\xD4\xBD\xBD\xE7\xA1\xA3";
    const char* unknown = kavra_strerror(-999);
    int code;
    CHECK(kavra_version() ==
          KAVRA_VERSION_MAJOR * 10000u + KAVRA_VERSION_MINOR * 100u + KAVRA_VERSION_PATCH);
    for (code = KAVRA_ERR_NO_FRAME; code <= KAVRA_OK; ++code) {
        const char* text = kavra_strerror(code);
        size_t i;
        CHECK(text != NULL && text[0] != '\0' && strcmp(text, unknown) != 0);
        for (i = 0; text != NULL && text[i] != '\0'; ++i) {
            CHECK((unsigned char)text[i] < 0x80);
        }
    }
    CHECK(kavra_error_text_gbk(KAVRA_ERR_NULL_PDU) != NULL &&
          strlen(kavra_error_text_gbk(KAVRA_ERR_NULL_PDU)) == 43 &&
          strcmp(kavra_error_text_gbk(KAVRA_ERR_NULL_PDU), null_pdu) == 0);
    CHECK(kavra_error_text_gbk(KAVRA_ERR_SIZE) != NULL &&
          strlen(kavra_error_text_gbk(KAVRA_ERR_SIZE)) == 44 &&
          strcmp(kavra_error_text_gbk(KAVRA_ERR_SIZE), too_long) == 0);
    CHECK(kavra_error_text_gbk(KAVRA_ERR_TIMEOUT) == NULL);
    /* Every TLS code has a text of its own. */
    for (code = KAVRA_TLS_ERROR_FIRST; code <= KAVRA_TLS_ERROR_LAST; ++code) {
        CHECK(strcmp(kavra_tls_strerror(code), kavra_tls_strerror(0)) != 0);
        CHECK(code == KAVRA_TLS_ERROR_FIRST ||
              strcmp(kavra_tls_strerror(code), kavra_tls_strerror(code - 1)) != 0);
    }
    /* So has every proxy code, and none is a TLS code's. */
    for (code = KAVRA_PROXY_ERROR_FIRST; code <= KAVRA_PROXY_ERROR_LAST; ++code) {
        CHECK(code < KAVRA_TLS_ERROR_FIRST || code > KAVRA_TLS_ERROR_LAST);
        CHECK(strcmp(kavra_tls_strerror(code), kavra_tls_strerror(0)) != 0);
        CHECK(code == KAVRA_PROXY_ERROR_FIRST ||
              strcmp(kavra_tls_strerror(code), kavra_tls_strerror(code - 1)) != 0);
    }
    CHECK(kavra_tls_available() == 0 || kavra_tls_available() == 1);
}

/* The field list that bindings build kavra_stats from describes the
 * structure this C compiler lays out: its sizes add up to sizeof, in order. */
static void check_stats_fields(void) {
    static const char head[] = "size:u32 connected:flag gave_up:flag reserved:u32 pdus_accepted:u64 ";
    const char* word = kavra_stats_fields();
    size_t offset = 0;
    CHECK(kavra_stats_size() == sizeof(kavra_stats));
    CHECK(strncmp(word, head, sizeof head - 1) == 0);
    while (word != NULL && *word != '\0') {
        const char* type = strchr(word, ':');
        const char* end = strchr(word, ' ');
        CHECK(type != NULL && (end == NULL || type < end));
        if (type == NULL) {
            return;
        }
        if (strncmp(type, ":u64", 4) == 0) {
            CHECK(offset % 8 == 0);
            offset += 8;
        } else {
            offset += 4;
        }
        word = end != NULL ? end + 1 : NULL;
    }
    CHECK(offset == sizeof(kavra_stats));
}

/* A wait of the test's own in milliseconds, stretched by the factor in
 * KAVRA_TEST_SLOWDOWN on a slow machine, as the rest of the suite's. */
static uint32_t patient(uint32_t ms) {
    const char* text = getenv("KAVRA_TEST_SLOWDOWN");
    const long factor = text != NULL ? strtol(text, NULL, 10) : 1;
    return factor >= 1 && factor <= 1000 ? ms * (uint32_t)factor : ms;
}

/* Sends one body and expects it back unchanged. */
static void echo(kavra_client* client, uint32_t size, unsigned char seed) {
    uint32_t got = 0;
    fill(size, seed);
    CHECK_CODE(kavra_client_send(client, body, size), KAVRA_OK);
    memset(echoed, 0, sizeof echoed);
    CHECK_CODE(kavra_client_receive(client, echoed, sizeof echoed, &got, patient(5000)), KAVRA_OK);
    CHECK(got == size && memcmp(echoed, body, size) == 0);
}

/* The worker counts a frame after its write returns and after it hands a
 * body over, so the counters may trail what the caller saw. Waits until
 * they show `echoes` frames each way; the receive calls' timeouts are the
 * pauses, nothing more being due. */
static void wait_counted(kavra_client* client, uint64_t echoes) {
    kavra_stats stats;
    uint32_t waited = 0;
    for (;;) {
        stats.size = sizeof stats;
        if (kavra_client_stats(client, &stats) != KAVRA_OK ||
            (stats.frames_sent == echoes && stats.frames_received == echoes) ||
            waited >= patient(5000)) {
            return;
        }
        CHECK_CODE(kavra_client_receive(client, echoed, sizeof echoed, NULL, 10),
                   KAVRA_ERR_TIMEOUT);
        waited += 10;
    }
}

/* Every PDU accepted is accounted for, and every echo came back whole. */
static void check_stats(const kavra_client* client, uint64_t accepted, uint64_t echoes,
                        uint64_t echoed_bytes) {
    kavra_stats stats;
    memset(&stats, 0xAB, sizeof stats);
    stats.size = sizeof stats;
    CHECK_CODE(kavra_client_stats(client, &stats), KAVRA_OK);
    CHECK(stats.size == sizeof stats && stats.connected == 1 && stats.gave_up == 0);
    CHECK(stats.pdus_accepted == accepted);
    CHECK(stats.pdus_accepted ==
          stats.frames_sent + stats.send_dropped + stats.send_queued + stats.send_buffered);
    CHECK(stats.send_dropped_empty == 1 && stats.send_dropped == 1);
    CHECK(stats.frames_sent == echoes && stats.bytes_sent == echoed_bytes);
    CHECK(stats.frames_received == echoes && stats.bytes_received == echoed_bytes);
    CHECK(stats.frames_read == stats.frames_received + stats.receive_drops_queue_full +
                                   stats.oversize_discarded);
    CHECK(stats.connections_made == 1 && stats.connections_lost == 0);

    /* A caller that knows only the first fields gets no more than those. */
    memset(&stats, 0xAB, sizeof stats);
    stats.size = 16;
    CHECK_CODE(kavra_client_stats(client, &stats), KAVRA_OK);
    CHECK(stats.connected == 1 && stats.pdus_accepted == 0xABABABABABABABABull);
    stats.size = 2;
    CHECK_CODE(kavra_client_stats(client, &stats), KAVRA_ERR_ARGUMENT);
}

/* A URL that cannot be used is refused when set, its reason cut to the
 * caller's buffer and without the password; "" leaves the connection direct. */
static void check_proxy_setting(kavra_client* client) {
    char why[200];
    char small[8];
    memset(small, 'x', sizeof small);
    CHECK_CODE(kavra_client_set_proxy(NULL, "", NULL, 0), KAVRA_ERR_ARGUMENT);
    CHECK_CODE(kavra_client_set_proxy(client, "socks4://who:pa55word@127.0.0.1:1080", why,
                                      sizeof why),
               KAVRA_ERR_ARGUMENT);
    CHECK(strstr(why, "socks4") != NULL && strstr(why, "pa55word") == NULL);
    CHECK_CODE(kavra_client_set_proxy(client, "http://127.0.0.1", small, sizeof small),
               KAVRA_ERR_ARGUMENT);
    CHECK(small[sizeof small - 1] == '\0' && strlen(small) == sizeof small - 1);
    CHECK_CODE(kavra_client_set_proxy(client, "", NULL, 0), KAVRA_OK);
}

static void check_echo_client(const char* host, uint16_t port) {
    kavra_options options;
    kavra_client* client = NULL;
    uint32_t needed = 0;
    uint64_t accepted = 0;
    uint64_t echoes = 0;
    uint64_t bytes = 0;
    const uint32_t sizes[] = {1, 14, 100, 4096, KAVRA_MAX_PDU_LENGTH};
    size_t i;

    kavra_options_init(&options);
    CHECK(options.size == sizeof options && options.reconnect == 1 &&
          options.connect_timeout_ms == 3000 && options.linger_ms == 3000);
    options.size = 0;
    CHECK_CODE(kavra_client_create(host, port, &options, &client), KAVRA_ERR_ARGUMENT);
    CHECK(client == NULL);
    kavra_options_init(&options);
    options.backoff_initial_ms = 50;
    CHECK_CODE(kavra_client_create(host, port, &options, &client), KAVRA_OK);
    if (client == NULL) {
        return;
    }
    CHECK_CODE(kavra_client_send(client, body, 1), KAVRA_ERR_NOT_STARTED);
    check_proxy_setting(client);
    CHECK_CODE(kavra_client_start(client), KAVRA_OK);
    CHECK_CODE(kavra_client_start(client), KAVRA_ERR_STATE);
    CHECK_CODE(kavra_client_set_proxy(client, "", NULL, 0), KAVRA_ERR_STATE);
    CHECK(kavra_client_is_connected(client) == 1 && kavra_client_has_given_up(client) == 0);

    for (i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        echo(client, sizes[i], (unsigned char)i);
        ++accepted;
        ++echoes;
        bytes += sizes[i];
    }

    /* The argument errors queue nothing; an empty body is accepted, never written. */
    CHECK_CODE(kavra_client_send(client, NULL, 5), KAVRA_ERR_NULL_PDU);
    CHECK_CODE(kavra_client_send(client, NULL, KAVRA_MAX_PDU_LENGTH + 1), KAVRA_ERR_NULL_PDU);
    CHECK_CODE(kavra_client_send(client, body, KAVRA_MAX_PDU_LENGTH + 1), KAVRA_ERR_SIZE);
    CHECK_CODE(kavra_client_send(client, body, 0), KAVRA_OK);
    ++accepted;

    /* Too small: the PDU stays first in line until a buffer fits it. */
    fill(300, 42);
    CHECK_CODE(kavra_client_send(client, body, 300), KAVRA_OK);
    ++accepted;
    CHECK_CODE(kavra_client_receive(client, echoed, 10, &needed, patient(5000)),
               KAVRA_ERR_TOO_SMALL);
    CHECK(needed == 300);
    needed = 0;
    CHECK_CODE(kavra_client_receive(client, NULL, 0, &needed, 0), KAVRA_ERR_TOO_SMALL);
    CHECK(needed == 300);
    CHECK_CODE(kavra_client_receive(client, NULL, 10, &needed, 0), KAVRA_ERR_ARGUMENT);
    CHECK_CODE(kavra_client_receive(client, echoed, 300, &needed, 0), KAVRA_OK);
    CHECK(needed == 300 && memcmp(echoed, body, 300) == 0);
    ++echoes;
    bytes += 300;

    CHECK_CODE(kavra_client_receive(client, echoed, sizeof echoed, &needed, 0), KAVRA_ERR_TIMEOUT);
    CHECK_CODE(kavra_client_receive(client, echoed, sizeof echoed, NULL, 250), KAVRA_ERR_TIMEOUT);
    wait_counted(client, echoes);
    check_stats(client, accepted, echoes, bytes);

    CHECK_CODE(kavra_client_stop(client), KAVRA_OK);
    CHECK_CODE(kavra_client_stop(client), KAVRA_OK);
    CHECK_CODE(kavra_client_send(client, body, 1), KAVRA_ERR_STOPPED);
    CHECK_CODE(kavra_client_receive(client, echoed, sizeof echoed, NULL, KAVRA_WAIT_FOREVER),
               KAVRA_ERR_STOPPED);
    CHECK_CODE(kavra_client_start(client), KAVRA_ERR_STATE);
    kavra_client_destroy(client);
}

/* Nothing listens on port 1: the first attempt fails, and with reconnection
 * off the connection stays down and sends are dropped, counted. */
static void check_refused(const char* host) {
    kavra_options options;
    kavra_client* client = NULL;
    kavra_stats stats;
    kavra_options_init(&options);
    options.reconnect = 0;
    options.connect_timeout_ms = 2000;
    CHECK_CODE(kavra_client_create(host, 1, &options, &client), KAVRA_OK);
    if (client == NULL) {
        return;
    }
    CHECK_CODE(kavra_client_start(client), KAVRA_ERR_CONNECT);
    CHECK(kavra_client_is_connected(client) == 0);
    CHECK_CODE(kavra_client_send(client, body, 8), KAVRA_OK);
    CHECK_CODE(kavra_client_stop(client), KAVRA_OK);
    stats.size = sizeof stats;
    CHECK_CODE(kavra_client_stats(client, &stats), KAVRA_OK);
    CHECK(stats.pdus_accepted == 1 && stats.frames_sent == 0 && stats.send_dropped == 1);
    CHECK(stats.connect_failures >= 1 && stats.connected == 0);
    kavra_client_destroy(client);
}

/* Appends one frame header (the sync mark, then length big-endian) at out. */
static size_t put_header(unsigned char* out, uint32_t length) {
    memset(out, 0xFF, 10);
    out[10] = (unsigned char)(length >> 24);
    out[11] = (unsigned char)(length >> 16);
    out[12] = (unsigned char)(length >> 8);
    out[13] = (unsigned char)length;
    return 14;
}

/* The decoder, fed a hostile stream one byte at a time: garbage, a frame,
 * a zero length, an oversize frame of sync bytes, a frame. Exactly the two
 * frames come out, a too-small buffer loses nothing, and the counters say
 * what was skipped. */
static void check_decoder(void) {
    static unsigned char stream[20000];
    size_t n = 0, at = 0, used = 0;
    uint32_t got = 0;
    int frames = 0;
    kavra_decoder* decoder = NULL;
    kavra_decoder_counters counters;
    memcpy(stream, "xyz", 3);
    n = 3;
    n += put_header(stream + n, 3);
    memcpy(stream + n, "one", 3);
    n += 3;
    n += put_header(stream + n, 0);
    n += put_header(stream + n, KAVRA_MAX_PDU_LENGTH + 1);
    memset(stream + n, 0xFF, KAVRA_MAX_PDU_LENGTH + 1);
    n += KAVRA_MAX_PDU_LENGTH + 1;
    n += put_header(stream + n, 3);
    memcpy(stream + n, "two", 3);
    n += 3;

    CHECK_CODE(kavra_decoder_create(NULL), KAVRA_ERR_ARGUMENT);
    CHECK_CODE(kavra_decoder_create(&decoder), KAVRA_OK);
    CHECK_CODE(kavra_decoder_next(decoder, echoed, sizeof echoed, &got), KAVRA_ERR_NO_FRAME);
    while (at < n) {
        CHECK_CODE(kavra_decoder_feed(decoder, stream + at, 1, &used), KAVRA_OK);
        at += used;
        if (used == 0) {
            CHECK_CODE(kavra_decoder_next(decoder, echoed, 2, &got), KAVRA_ERR_TOO_SMALL);
            CHECK(got == 3);
            CHECK_CODE(kavra_decoder_next(decoder, echoed, sizeof echoed, &got), KAVRA_OK);
            CHECK(got == 3 && memcmp(echoed, frames == 0 ? "one" : "two", 3) == 0);
            ++frames;
        }
    }
    CHECK_CODE(kavra_decoder_next(decoder, echoed, sizeof echoed, &got), KAVRA_OK);
    CHECK(got == 3 && memcmp(echoed, "two", 3) == 0 && frames == 1);
    counters.size = sizeof counters;
    CHECK_CODE(kavra_decoder_counters_get(decoder, &counters), KAVRA_OK);
    CHECK(counters.skipped_bytes == 3 && counters.bad_headers == 1 &&
          counters.oversize_discarded == 1 && counters.frames == 2);
    CHECK_CODE(kavra_decoder_feed(decoder, NULL, 1, &used), KAVRA_ERR_ARGUMENT);
    CHECK_CODE(kavra_decoder_reset(decoder), KAVRA_OK);
    CHECK_CODE(kavra_decoder_counters_get(decoder, &counters), KAVRA_OK);
    CHECK(counters.frames == 0 && counters.skipped_bytes == 0);
    kavra_decoder_destroy(decoder);
}

int main(int argc, char** argv) {
    kavra_client* none = NULL;
    if (argc != 3) {
        fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 2;
    }
    check_texts();
    check_stats_fields();
    check_decoder();
    CHECK_CODE(kavra_client_create(NULL, 1, NULL, &none), KAVRA_ERR_ARGUMENT);
    CHECK_CODE(kavra_client_create(argv[1], 1, NULL, NULL), KAVRA_ERR_ARGUMENT);
    kavra_client_destroy(NULL);
    check_echo_client(argv[1], (uint16_t)atoi(argv[2]));
    check_refused(argv[1]);
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("C interface: all checks passed\n");
    return 0;
}
