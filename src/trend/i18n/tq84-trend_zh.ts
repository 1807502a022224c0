<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en_US">
<context>
    <name>trend</name>
    <message>
        <source>channel</source>
        <translation>通道</translation>
    </message>
    <message>
        <source>mean</source>
        <translation>平均值</translation>
    </message>
    <message>
        <source>spread</source>
        <translation>波动</translation>
    </message>
    <message>
        <source>offset</source>
        <translation>偏移值</translation>
    </message>
    <message>
        <source>new</source>
        <translation>新偏移值</translation>
    </message>
    <message>
        <source>change</source>
        <translation>变化</translation>
    </message>
    <message>
        <source>status</source>
        <translation>状态</translation>
    </message>
    <message>
        <source>%1 ms</source>
        <translation>%1 毫秒</translation>
    </message>
    <message>
        <source>%1 s</source>
        <translation>%1 秒</translation>
    </message>
    <message>
        <source>%1 min %2 s</source>
        <translation>%1 分 %2 秒</translation>
    </message>
    <message>
        <source>%1 h %2 min</source>
        <translation>%1 小时 %2 分</translation>
    </message>
    <message>
        <source>  not polled</source>
        <translation>  未轮询</translation>
    </message>
    <message>
        <source>fault</source>
        <translation>故障</translation>
    </message>
    <message>
        <source>no answer</source>
        <translation>无应答</translation>
    </message>
    <message>
        <source>Station %1 · %2</source>
        <translation>站 %1 · %2</translation>
    </message>
    <message>
        <source>ch%1  no reading</source>
        <translation>ch%1  无读数</translation>
    </message>
    <message>
        <source>ch%1  min %2  max %3  mean %4</source>
        <translation>ch%1  最小 %2  最大 %3  平均 %4</translation>
    </message>
    <message>
        <source>  (%1 faulty)</source>
        <translation>  (故障 %1 次)</translation>
    </message>
    <message>
        <source>%1 · %2 %3 · station %4</source>
        <translation>%1 · %2 %3 · 站 %4</translation>
    </message>
    <message>
        <source>Export PNG…</source>
        <translation>导出 PNG…</translation>
    </message>
    <message>
        <source>PNG image (*.png)</source>
        <translation>PNG 图片 (*.png)</translation>
    </message>
    <message>
        <source>Export CSV…</source>
        <translation>导出 CSV…</translation>
    </message>
    <message>
        <source>Temperature log (*.csv)</source>
        <translation>温度记录 (*.csv)</translation>
    </message>
    <message>
        <source>1 min</source>
        <translation>1 分钟</translation>
    </message>
    <message>
        <source>10 min</source>
        <translation>10 分钟</translation>
    </message>
    <message>
        <source>1 h</source>
        <translation>1 小时</translation>
    </message>
    <message>
        <source>all</source>
        <translation>全部</translation>
    </message>
    <message>
        <source>  skipped: not asked since it stopped answering</source>
        <translation>  已跳过: 停止应答后暂不询问</translation>
    </message>
    <message>
        <source>%1 min</source>
        <translation>%1 分</translation>
    </message>
    <message>
        <source>%1 h</source>
        <translation>%1 小时</translation>
    </message>
    <message>
        <source>faults</source>
        <translation>故障</translation>
    </message>
    <message>
        <source>%1 d</source>
        <translation>%1 天</translation>
    </message>
    <message>
        <source>%1 d %2 h</source>
        <translation>%1 天 %2 小时</translation>
    </message>
    <message>
        <source>not polled</source>
        <translation>未轮询</translation>
    </message>
</context>
<context>
    <name>trend::CalibrateDialog</name>
    <message>
        <source>Calibrate</source>
        <translation>校准</translation>
    </message>
    <message>
        <source>Channels</source>
        <translation>通道</translation>
    </message>
    <message>
        <source>what the reference thermometer reads, °C</source>
        <translation>标准温度计的读数, °C</translation>
    </message>
    <message>
        <source>Reference °C</source>
        <translation>标准温度 °C</translation>
    </message>
    <message>
        <source>Last polls</source>
        <translation>最近轮询次数</translation>
    </message>
    <message>
        <source>Max spread °C</source>
        <translation>最大波动 °C</translation>
    </message>
    <message>
        <source>calibrate unsettled channels all the same</source>
        <translation>未稳定的通道也校准</translation>
    </message>
    <message>
        <source>Write offsets</source>
        <translation>写入偏移值</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message>
        <source>no module</source>
        <translation>没有模块</translation>
    </message>
    <message>
        <source>The offsets could not be read: %1</source>
        <translation>无法读取偏移值: %1</translation>
    </message>
    <message>
        <source>Pick the channels to calibrate.</source>
        <translation>请选择要校准的通道。</translation>
    </message>
    <message>
        <source>Type what the reference thermometer reads, in °C with one decimal.</source>
        <translation>请输入标准温度计的读数, 单位 °C, 一位小数。</translation>
    </message>
    <message>
        <source>The max spread is degrees, 0 or more.</source>
        <translation>最大波动是温度值, 须为 0 或更大。</translation>
    </message>
    <message>
        <source>Reading the module&apos;s offsets…</source>
        <translation>正在读取模块的偏移值…</translation>
    </message>
    <message>
        <source>%1 of %2 polls so far%3…</source>
        <translation>已轮询 %1 / %2 次%3…</translation>
    </message>
    <message>
        <source> since the new offsets</source>
        <translation> (新偏移值之后)</translation>
    </message>
    <message>
        <source>Nothing to change.</source>
        <translation>无需更改。</translation>
    </message>
    <message>
        <source>ok</source>
        <translation>正常</translation>
    </message>
    <message>
        <source>refused: </source>
        <translation>拒绝: </translation>
    </message>
    <message>
        <source>ch%1 refused: %2</source>
        <translation>ch%1 拒绝: %2</translation>
    </message>
    <message>
        <source>calibrated %1 to %2</source>
        <translation>已将 %1 校准到 %2</translation>
    </message>
    <message>
        <source>Not written: %1</source>
        <translation>未写入: %1</translation>
    </message>
</context>
<context>
    <name>trend::StartDialog</name>
    <message>
        <source>Port</source>
        <translation>串口</translation>
    </message>
    <message>
        <source>Rate</source>
        <translation>波特率</translation>
    </message>
    <message>
        <source>Format</source>
        <translation>格式</translation>
    </message>
    <message>
        <source>0 (the one module on the line)</source>
        <translation>0 (线路上唯一的模块)</translation>
    </message>
    <message>
        <source>Station</source>
        <translation>站地址</translation>
    </message>
    <message>
        <source> s</source>
        <translation> 秒</translation>
    </message>
    <message>
        <source>Poll every</source>
        <translation>轮询间隔</translation>
    </message>
    <message>
        <source>none (the adapter&apos;s own)</source>
        <translation>无 (适配器自动切换方向)</translation>
    </message>
    <message>
        <source>RS-485 mode, RTS asserted while sending</source>
        <translation>内核 RS-485 模式，发送时 RTS 有效</translation>
    </message>
    <message>
        <source>RS-485 mode, RTS asserted after sending</source>
        <translation>内核 RS-485 模式，发送后 RTS 有效</translation>
    </message>
    <message>
        <source>RTS by this program, up while sending</source>
        <translation>本程序切换 RTS，发送时置位</translation>
    </message>
    <message>
        <source>RTS by this program, down while sending</source>
        <translation>本程序切换 RTS，发送时复位</translation>
    </message>
    <message>
        <source>For a line without automatic direction. Typed as tq84ctl takes it: rs485 %1, or rts %2</source>
        <translation>用于没有自动方向切换的线路。也可按 tq84ctl 的写法输入: rs485 %1，或 rts %2</translation>
    </message>
    <message>
        <source>Direction</source>
        <translation>方向控制</translation>
    </message>
</context>
<context>
    <name>trend::TrendChart</name>
    <message>
        <source>no answer</source>
        <translation>无应答</translation>
    </message>
    <message>
        <source>fault (strip at the top)</source>
        <translation>故障 (顶部色条)</translation>
    </message>
    <message>
        <source>polling stopped</source>
        <translation>轮询停止</translation>
    </message>
    <message>
        <source>faults</source>
        <translation>故障</translation>
    </message>
</context>
<context>
    <name>trend::TrendWindow</name>
    <message>
        <source>Trend</source>
        <translation>趋势</translation>
    </message>
    <message>
        <source> Window </source>
        <translation> 时间窗 </translation>
    </message>
    <message>
        <source>Pause</source>
        <translation>暂停</translation>
    </message>
    <message>
        <source>Live</source>
        <translation>实时</translation>
    </message>
    <message>
        <source>Hold °C</source>
        <translation>锁定 °C</translation>
    </message>
    <message>
        <source>Keep the temperature axis where it is instead of ranging it over what is shown</source>
        <translation>保持温度轴不变, 不随显示内容调整</translation>
    </message>
    <message>
        <source>Calibrate…</source>
        <translation>校准…</translation>
    </message>
    <message>
        <source>fault</source>
        <translation>故障</translation>
    </message>
    <message>
        <source>last error %1: %2</source>
        <translation>最近错误 %1: %2</translation>
    </message>
    <message>
        <source>%1   ·   polls %2   timeouts %3   errors %4   last latency %5</source>
        <translation>%1   ·   轮询 %2   超时 %3   错误 %4   最近延迟 %5</translation>
    </message>
    <message>
        <source>%1 ms</source>
        <translation>%1 毫秒</translation>
    </message>
    <message>
        <source>   ·   paused</source>
        <translation>   ·   已暂停</translation>
    </message>
    <message>
        <source>Resume</source>
        <translation>继续</translation>
    </message>
    <message>
        <source>%1: the picture could not be encoded</source>
        <translation>%1: 无法编码图片</translation>
    </message>
    <message>
        <source>Export</source>
        <translation>导出</translation>
    </message>
    <message>
        <source>Nothing was written.
%1</source>
        <translation>未写入任何内容。
%1</translation>
    </message>
    <message>
        <source>Follow the latest polls again (End). On the chart the wheel zooms, a drag pans, a click pins A, then B; right click or Esc unpins.</source>
        <translation>重新跟随最新的轮询 (End)。在图上滚轮缩放, 拖动平移, 单击固定 A, 再单击固定 B; 右键或 Esc 取消固定。</translation>
    </message>
    <message>
        <source>%1 (zoomed)</source>
        <translation>%1 (已缩放)</translation>
    </message>
</context>
</TS>
